#include "util/ut_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/ts_temp_dir.h"

namespace {

// The service manager's end: a datagram socket bound to a path or, after '@', an abstract name.
int BindNotify(const std::string &name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) return -1;
  return fd;
}

std::string Received(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return "";
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The notices reach a socket named by a path and one with an abstract name, whole; without a
// usable NOTIFY_SOCKET nothing is sent and the caller is told.
TEST(ServiceNotify, NoticesReachTheSocketNotifySocketNames) {
  ts::TempDir dir;
  const std::string abstract = "@ql-notify-test-" + std::to_string(getpid());
  for (const std::string &name : {dir / "notify", abstract}) {
    const int fd = BindNotify(name);
    ASSERT_GE(fd, 0) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    UT_NotifyReady("serving 10 points");
    EXPECT_EQ(Received(fd), "READY=1\nSTATUS=serving 10 points") << name;
    UT_NotifyStopping();
    EXPECT_EQ(Received(fd), "STOPPING=1") << name;
    close(fd);
  }
  struct Case {
    const char *value;  // null: unset
  } const unusable[] = {{nullptr}, {""}, {"notify"}, {"@"}, {"/no/such/socket"}};
  for (const Case &c : unusable) {
    if (c.value == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", c.value, 1);
    }
    EXPECT_FALSE(UT_Notify("READY=1")) << (c.value ? c.value : "unset");
  }
  const std::string too_long(sizeof(sockaddr_un{}.sun_path), 'x');
  setenv("NOTIFY_SOCKET", ("/" + too_long).c_str(), 1);
  EXPECT_FALSE(UT_Notify("READY=1"));
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
