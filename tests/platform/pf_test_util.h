// Test support for the platform layer: a fresh node directory per test, child processes
// that run a function, and a pipe to pass small numbers between them.
#pragma once

#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/pf_kernel.h"
#include "tests/support/ts_node.h"

namespace pftest {

// Each test runs in its own node directory, named in QUORLOG_NODE_DIR.
class NodeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.emplace("qlpf");
    base_ = node_->root();
    dir_ = node_->node();
  }
  void TearDown() override { node_.reset(); }
  std::string base_;
  std::string dir_;

 private:
  std::optional<ts::NodeDir> node_;
};

// A pipe that carries 32-bit numbers from one process to another.
class Channel32 {
 public:
  Channel32() {
    if (pipe(fds_) != 0) abort();
  }
  ~Channel32() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Put(int32_t v) {
    if (::write(fds_[1], &v, sizeof v) != sizeof v) abort();
  }
  // The next number, or -1000000 when the writer went away.
  int32_t Get() {
    int32_t v = 0;
    ssize_t r;
    while ((r = ::read(fds_[0], &v, sizeof v)) < 0 && errno == EINTR) {
    }
    return r == sizeof v ? v : -1000000;
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Runs fn in a child process, which ends with fn's result as exit status. The child dies
// with the test process, so that a failing test leaves no process behind.
inline pid_t Spawn(const std::function<int()> &fn) {
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(99);
    int status = fn();
    pf::FlushBeforeExit();  // as exit would: replies still on their way go out
    _exit(status);
  }
  return pid;
}

// The exit status of a child, or -1 when it died by a signal.
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Peer {
  pid_t pid;
  int chid;
};

// A child that creates a channel, tells its id, and then runs serve on it.
inline Peer StartServer(const std::function<int(int)> &serve) {
  Channel32 ready;
  pid_t pid = Spawn([&] {
    int chid = pf::ChannelCreate(0);
    ready.Put(chid);
    return chid < 0 ? 90 : serve(chid);
  });
  return {pid, ready.Get()};
}

}  // namespace pftest
