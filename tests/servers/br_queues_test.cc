// Queue names as the queue server takes them from the rest of a path under /dev/brumel. The
// platform layer resolves "." and ".." before a path reaches the server, so the server's own
// refusal of ".." is checked here directly.
#include "servers/br_queues.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(QueueName, ComponentsAreCheckedAndJoined) {
  struct Case {
    std::string rest;
    int error;
    std::string name;
  } cases[] = {
      {"sc/wait4711", 0, "sc/wait4711"},
      {"abc/q", 0, "abc/q"},
      {"/abc//q/", 0, "abc/q"},
      {"./q", 0, "q"},
      {"a/../b", EINVAL, ""},
      {"..", EINVAL, ""},
      {"../etc", EINVAL, ""},
      {"a/..b", 0, "a/..b"},
      {"", EINVAL, ""},
      {"//", EINVAL, ""},
      {std::string(1011, 'n'), 0, std::string(1011, 'n')},
      {std::string(1012, 'n'), ENAMETOOLONG, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rest.substr(0, 40));
    std::string name;
    EXPECT_EQ(br::QueueName(c.rest, &name), c.error);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
