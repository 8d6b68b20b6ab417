/*
 * Drives a peer process by writing one command line and reading one answer line, and receives
 * pulses on a channel that the test process connects to itself. Start spawns the peer and fills in
 * the descriptors that Command needs. Exited and End both reap the process, and pid_ set to -1
 * marks it as reaped.
 */
#include "tests/servers/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/pf_kernel.h"
#include "platform/pf_node.h"

namespace svtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

}  // namespace

Peer::~Peer() {
  End();
}

bool Peer::Start(const std::string &node_dir) {
  pid_ = sv::Spawn(Program("tests/servers/sv_peer"), {}, &node_dir, STDOUT_FILENO, &out_, &in_);
  // A pid alone need not mean that the program runs; the answered hello shows that it reads and
  // replies.
  return pid_ > 0 && Command("hello") == "hello";
}

std::string Peer::Command(const std::string &line) {
  std::string text = line + "\n";
  if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::string();
  }
  bool ok = false;
  return sv::ReadLine(out_, pending_, Clock::now() + kDeadline, &ok);
}

bool Peer::Exited() {
  int status = 0;
  if (pid_ <= 0 || !sv::WaitExit(pid_, Clock::now() + kDeadline, &status)) return false;
  // Keeps End from waiting for or killing a reaped pid; both descriptors stay open until End.
  pid_ = -1;
  return true;
}

bool Peer::End() {
  // Must come before the wait: the peer runs until its input ends, and would otherwise use up the
  // deadline and be killed.
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) {
    if (out_ >= 0) close(out_);
    out_ = -1;
    return true;
  }
  int status = 0;
  bool ended = sv::WaitExit(pid_, Clock::now() + kDeadline, &status);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  close(out_);
  out_ = -1;
  pid_ = -1;
  return ended;
}

PulseChannel::PulseChannel() {
  chid_ = pf::ChannelCreate(0);
  if (chid_ > 0) coid_ = pf::ConnectAttach(pf::kLocalNode, 0, chid_, pf::kSideChannel, 0);
}

PulseChannel::~PulseChannel() {
  if (coid_ >= 0) pf::ConnectDetach(coid_);
  if (chid_ > 0) pf::ChannelDestroy(chid_);
}

void PulseChannel::Event(int code, uint8_t out[16]) const {
  pf::EncodeSigEvent(pf::PulseEvent(coid_, pf::kDefaultPriority, code, 0), out);
}

int PulseChannel::Next(int timeout_ms) {
  for (;;) {
    // Set anew on each pass, so an interruption or a refused message restarts the full wait; 50 ms
    // gives 50000000 ns.
    uint64_t ns = static_cast<uint64_t>(timeout_ms) * 1000000u;
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &ns, nullptr);
    uint8_t buffer[64];
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid_, buffer, sizeof buffer, &info);
    if (rcvid == 0) return pf::PulseCode(buffer);
    if (rcvid > 0) {
      pf::MsgError(rcvid, ENOSYS);
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

void UseNode(const std::string &node_dir) {
  setenv(pf::kNodeDirVariable, node_dir.c_str(), 1);
}

}  // namespace svtest
