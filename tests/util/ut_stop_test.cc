#include "util/ut_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A stop signal, even one ignored before, waits on the descriptor instead of ending the
// process or interrupting a call, and is read once.
TEST(StopSignalFd, SignalsArriveAsInput) {
  sigset_t old;
  sigprocmask(SIG_SETMASK, nullptr, &old);
  struct Case {
    int signal;
    bool ignored_before;
  } const cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const Case &c : cases) {
    if (c.ignored_before) signal(c.signal, SIG_IGN);
    const int fd = UT_StopSignalFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(UT_ReadStopSignal(fd), 0);
    ASSERT_EQ(raise(c.signal), 0);
    EXPECT_EQ(UT_ReadStopSignal(fd), c.signal);
    EXPECT_EQ(UT_ReadStopSignal(fd), 0);
    close(fd);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
}

}  // namespace
