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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ip_conn.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "tests/support/ts_node.h"
#include "tests/support/ts_spawn.h"

namespace ql_test {

using ts::kDeadline;
using ts::ReadUntil;
// A program started by the fixture, with its standard output and error on pipes.
using Child = ts::Child;

class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("ql-ipc");
    root_ = dir_->root();
    node_ = dir_->node();
    // A test runs in a node of its own: forget the channel and name server connection that
    // an earlier test of this process made in its node.
    if (ZorvekTask != nullptr) IP_ZorvekClose(ZorvekTask);
    IPTaskMyself = nullptr;
    IP_SetChannelID(-1);
    IP_SetConnectionID(-1);
  }

  void TearDown() override {
    for (Child &c : children_) ts::Stop(&c, ts::Clock::now() + kDeadline);
    if (ZorvekTask != nullptr) IP_ZorvekClose(ZorvekTask);
    // The process channel of this node goes with it, so its descriptors are free again.
    pf::ConnectDetach(IP_GetConnectionID());
    pf::ChannelDestroy(IP_GetChannelID());
    IP_SetChannelID(-1);
    IP_SetConnectionID(-1);
    dir_.reset();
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

  std::string ServerPath(const char *name) const { return ts::Program("servers/") + name; }
  std::string PeerPath() const { return ts::Program("tests/ipc/ip_test_peer"); }

  // Starts a program with its output on pipes.
  Child Start(const std::string &path, const std::vector<std::string> &args) {
    Child c = ts::Spawn(path, args);
    EXPECT_GT(c.pid, 0) << "cannot start " << path;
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

  // Waits for a child to end (killed after the deadline); its wait status.
  int Wait(Child &c) {
    Forget(c);
    return ts::Wait(&c, ts::Clock::now() + kDeadline);
  }

  void Stop(Child &c) {
    Forget(c);
    ts::Stop(&c, ts::Clock::now() + kDeadline);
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

  std::string root_, node_;

 private:
  // Takes a child off the list of those TearDown stops; the caller then reaps it.
  void Forget(const Child &c) {
    for (Child &k : children_) {
      if (k.pid == c.pid) k = Child{};
    }
  }

  std::optional<ts::NodeDir> dir_;
  std::vector<Child> children_;
};

}  // namespace ql_test
