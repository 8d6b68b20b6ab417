// The [web] table of the configuration file: what qlweb takes from it, and what it refuses
// with file, line and setting.
#include <gtest/gtest.h>

#include <string>

#include "config/cf_config.h"

namespace {

TEST(WebConfig, ListenAndTokenFileAreRead) {
  cf::Config c;
  std::string error;
  ASSERT_TRUE(cf::ParseConfig("[web]\nlisten = \"127.0.0.1:9000\"\ntoken_file = \"/etc/t\"\n",
                              "plant.toml", &c, &error))
      << error;
  EXPECT_EQ(c.web.listen, "127.0.0.1:9000");
  EXPECT_EQ(c.web.token_file, "/etc/t");
  cf::Config none;
  // An empty text parses successfully: a missing [web] table is no error and leaves both settings
  // empty.
  ASSERT_TRUE(cf::ParseConfig("", "plant.toml", &none, &error));
  EXPECT_TRUE(none.web.listen.empty());
  EXPECT_TRUE(none.web.token_file.empty());
}

TEST(WebConfig, BadSettingsAreRefusedWithLineAndSetting) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"[web]\nlisten = \"nowhere\"\n", "plant.toml:2: web.listen: must be ADDR:PORT"},
      {"[web]\nlisten = \"127.0.0.1:70000\"\n", "plant.toml:2: web.listen: must be ADDR:PORT"},
      {"[web]\nlisten = 8742\n", "plant.toml:2: web.listen:"},
      {"[web]\ntoken = \"secret-in-clear\"\n", "plant.toml:2: web.token: the token does not go"},
      {"[web]\ntoken_file = \"\"\n", "plant.toml:2: web.token_file: is empty"},
      {"[web]\nport = 8742\n", "plant.toml:2: web.port: is not a setting of [web]"},
      {"web = 1\n", "plant.toml:1: web:"},
  };
  for (const Case &c : cases) {
    cf::Config config;
    std::string error;
    EXPECT_FALSE(cf::ParseConfig(c.text, "plant.toml", &config, &error)) << c.text;
    // rfind with position 0 can match only at the start, so the expected text is a prefix and the
    // rest of the message is left open.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.text << " gave: " << error;
  }
}

// The listen address of web.listen and of the servers' --listen: host and port, or refused.
TEST(WebConfig, ListenAddressesGiveHostAndPort) {
  // The ports probe both ends of the range: 0 and 65535 pass, 65536 does not. "+80" and " 80" are
  // refused although common number parsers take them. Brackets around an IPv6 host are stripped
  // from the result.
  struct Case {
    const char *text;
    bool ok;
    const char *host;
    int port;
  } cases[] = {
      {"127.0.0.1:8742", true, "127.0.0.1", 8742},
      {"plant-host:0", true, "plant-host", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1: 80", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":8742", false, "", 0},
      {"[]:8742", false, "", 0},
      {"nowhere", false, "", 0},
  };
  for (const Case &c : cases) {
    // A marker value shows that a refused address leaves host untouched; port is checked only on
    // success.
    std::string host = "unchanged";
    int port = -1;
    EXPECT_EQ(cf::ParseListen(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_EQ(host, "unchanged") << c.text;
    }
  }
}

}  // namespace
