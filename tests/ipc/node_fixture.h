// Test fixture for tests that talk over the platform layer: a fresh node directory per test,
// the real servers (zorvek, brumel) and the test peer program started in it and stopped again.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ip_conn.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"

namespace ql_test {

constexpr auto kDeadline = std::chrono::seconds(20);

// A program started by the fixture, with its standard output and error on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Reads from `fd` until `needle` appears in what was read, the stream ends or the deadline
// passes. Returns everything read.
inline std::string ReadUntil(int fd, const std::string &needle) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ql-ipc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    node_ = root_ + "/node";
    setenv("QUORLOG_NODE_DIR", node_.c_str(), 1);
    const char *build = getenv("QL_BUILD_DIR");
    build_ = build ? build : ".";
    // A test runs in a node of its own: forget the channel and name server connection that
    // an earlier test of this process made in its node.
    if (ZorvekTask != nullptr) IP_ZorvekClose(ZorvekTask);
    IPTaskMyself = nullptr;
    IP_SetChannelID(-1);
    IP_SetConnectionID(-1);
  }

  void TearDown() override {
    for (Child &c : children_) Stop(c);
    if (ZorvekTask != nullptr) IP_ZorvekClose(ZorvekTask);
    // The process channel of this node goes with it, so its descriptors are free again.
    pf::ConnectDetach(IP_GetConnectionID());
    pf::ChannelDestroy(IP_GetChannelID());
    IP_SetChannelID(-1);
    IP_SetConnectionID(-1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Points the node directory at a place that cannot be made (below a plain file), so that
  // no channel can be created.
  void BlockNodeDir() {
    const std::string blocker = root_ + "/file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    setenv("QUORLOG_NODE_DIR", (blocker + "/node").c_str(), 1);
  }

  std::string ServerPath(const char *name) const { return build_ + "/servers/" + name; }
  std::string PeerPath() const { return build_ + "/tests/ipc/ip_test_peer"; }

  // Starts a program with its output on pipes.
  Child Start(const std::string &path, const std::vector<std::string> &args) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(path.c_str()));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    c.out = out[0];
    c.err = err[0];
    children_.push_back(c);
    return c;
  }

  // Starts a server and waits for its line "<name>: ready".
  void StartServer(const char *name) {
    Child c = Start(ServerPath(name), {});
    std::string said = ReadUntil(c.err, std::string(name) + ": ready");
    ASSERT_NE(said.find("ready"), std::string::npos) << name << " did not start: " << said;
  }

  void StartServers() {
    StartServer("zorvek");
    StartServer("brumel");
  }

  // Runs the peer to its end; its standard output (and whether it exited with 0).
  std::string RunPeer(const std::vector<std::string> &args, bool *ok = nullptr) {
    Child c = Start(PeerPath(), args);
    std::string text = ReadUntil(c.out, "\x04");  // reads to the end of the stream
    int status = Wait(c);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
  }

  // Waits for a child to end; its wait status.
  int Wait(Child &c) {
    int status = 0;
    if (c.pid > 0) waitpid(c.pid, &status, 0);
    Forget(c);
    return status;
  }

  void Stop(Child &c) {
    if (c.pid > 0) {
      kill(c.pid, SIGTERM);
      waitpid(c.pid, nullptr, 0);
    }
    Forget(c);
  }

  // Receives without blocking until something other than "nothing waiting" comes, or the
  // deadline passes (kind -1, detail EAGAIN then).
  int ReceiveWithin(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    int kind;
    while ((kind = IP_ReceiveNonblock(task, msg, info)) == IP_KIND_FAILED &&
           info->detail == EAGAIN && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return kind;
  }

  std::string root_, node_, build_;

 private:
  void Forget(Child &c) {
    for (Child &k : children_) {
      if (k.pid == c.pid) {
        if (k.out >= 0) ::close(k.out);
        if (k.err >= 0) ::close(k.err);
        k = Child{};
      }
    }
    c = Child{};
  }

  std::vector<Child> children_;
};

}  // namespace ql_test
