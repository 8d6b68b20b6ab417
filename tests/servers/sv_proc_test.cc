// Process identity: a process is alive until it ends (a zombie has ended), and an identity
// never passes to another process.
#include "servers/sv_proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ProcessIdentity, LiveUntilItEndsAndNeverAnotherProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    close(fds[1]);
    _exit(read(fds[0], &byte, 1) < 0 ? 1 : 0);
  }
  close(fds[0]);
  sv::ProcessId id = sv::ProcessIdentify(child);
  sv::ProcessId again = sv::ProcessIdentify(child);
  EXPECT_TRUE(sv::ProcessAlive(id));
  EXPECT_TRUE(sv::SameProcess(id, again));
  EXPECT_FALSE(sv::SameProcess(id, sv::ProcessIdentify(getpid())));

  close(fds[1]);  // the child ends and stays a zombie until it is reaped
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(sv::ProcessAlive(id));
  EXPECT_FALSE(sv::SameProcess(id, again));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(sv::ProcessAlive(id));
  EXPECT_FALSE(sv::ProcessAlive(sv::ProcessIdentify(child)));
  EXPECT_FALSE(sv::ProcessAlive(sv::ProcessIdentify(0)));
}

}  // namespace
