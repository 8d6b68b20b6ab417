// The [forward] table of the configuration file: qlforward's settings read, and every bad one
// refused with its line and setting.
#include <gtest/gtest.h>

#include <string>

#include "config/cf_config.h"

namespace {

TEST(ForwardConfig, SettingsAreRead) {
  cf::Config c;
  std::string error;
  ASSERT_TRUE(cf::ParseConfig(R"([forward]
receiver = "http://127.0.0.1:9090/api/v1/write"
spool = "/var/lib/quorlog/forward"
spool_samples = 50000
batch = 500
labels = { node = "n1", site = "north" }
)",
                              "q.toml", &c, &error))
      << error;
  EXPECT_EQ(c.forward.receiver, "http://127.0.0.1:9090/api/v1/write");
  EXPECT_EQ(c.forward.spool, "/var/lib/quorlog/forward");
  EXPECT_EQ(c.forward.spool_samples, 50000);
  EXPECT_EQ(c.forward.batch, 500);
  // This has to be an ASSERT: the lines below index into the list, and with fewer than two labels
  // they would read past its end.
  ASSERT_EQ(c.forward.labels.size(), 2u);
  EXPECT_EQ(c.forward.labels[0].first, "node");
  EXPECT_EQ(c.forward.labels[1].second, "north");
  // Without the table nothing is set, and the points are the built-in ones.
  cf::Config d;
  // Parsed into a second Config, so that a value left by the first parse cannot pass for a
  // default.
  ASSERT_TRUE(cf::ParseConfig("", "q.toml", &d, &error)) << error;
  EXPECT_TRUE(d.forward.receiver.empty());
  EXPECT_EQ(d.points.size(), 10u);
}

TEST(ForwardConfig, BadSettingsAreRefusedWithLineAndSetting) {
  const struct {
    const char *text;
    const char *says;
  } kCases[] = {
      {"[forward]\nreceiver = \"https://x/w\"\n", "q.toml:2: forward.receiver"},
      {"[forward]\nreceiver = 5\n", "q.toml:2: forward.receiver"},
      {"[forward]\nspool = \"\"\n", "q.toml:2: forward.spool"},
      {"[forward]\nspool_samples = 0\n", "q.toml:2: forward.spool_samples"},
      {"[forward]\nspool_samples = 1.5\n", "q.toml:2: forward.spool_samples"},
      {"[forward]\nbatch = -1\n", "q.toml:2: forward.batch"},
      {"[forward]\nlabels = { point = \"x\" }\n", "forward.labels.point"},
      {"[forward]\nlabels = { __name__ = \"x\" }\n", "forward.labels.__name__"},
      {"[forward]\nlabels = { n = 1 }\n", "forward.labels.n"},
      {"[forward]\nlabels = \"node=n1\"\n", "forward.labels"},
      {"[forward]\nreciever = \"http://x/w\"\n", "forward.reciever"},
  };
  for (const auto &c : kCases) {
    // New for each case, or a message left by the case before could satisfy the search below.
    cf::Config config;
    std::string error;
    EXPECT_FALSE(cf::ParseConfig(c.text, "q.toml", &config, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
  }
}

// The names forward.labels and --label take: a label of the series' own is refused.
TEST(ForwardConfig, ExtraLabelNamesAreLabelsOfTheirOwn) {
  for (const char *good : {"site", "Plant_2", "_x"}) EXPECT_TRUE(cf::ExtraLabelName(good)) << good;
  // Refused are the empty name, point and domain, two leading underscores (_x above has one and
  // passes), a leading digit, and a hyphen or dot inside.
  for (const char *bad : {"", "point", "domain", "__name", "2site", "site-a", "a.b"})
    EXPECT_FALSE(cf::ExtraLabelName(bad)) << bad;
}

}  // namespace
