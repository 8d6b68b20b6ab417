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
#include <filesystem>
#include <thread>

#include "platform/pf_kernel.h"
#include "platform/pf_node.h"

namespace svtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

// Forks and execs `program`; the child's standard output or error (by `fd`) goes into a pipe
// whose read end is returned in `*read_end`. With `write_end` its standard input comes from a
// pipe too, whose write end is returned there.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string *node_dir, int fd, int *read_end, int *write_end = nullptr) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  int in_fds[2] = {-1, -1};
  if (write_end != nullptr && pipe2(in_fds, O_CLOEXEC) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], fd);
    if (in_fds[0] >= 0) dup2(in_fds[0], STDIN_FILENO);
    if (node_dir != nullptr) setenv("QUORLOG_NODE_DIR", node_dir->c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  if (in_fds[0] >= 0) close(in_fds[0]);
  if (pid < 0) {
    close(pipe_fds[0]);
    if (in_fds[1] >= 0) close(in_fds[1]);
    return -1;
  }
  *read_end = pipe_fds[0];
  if (write_end != nullptr) *write_end = in_fds[1];
  return pid;
}

// Waits for `pid` until the deadline; its status in `*status`. False when it still runs.
bool WaitExit(pid_t pid, Clock::time_point deadline, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads from `fd` into `text` until it holds a newline or the deadline passes; returns the
// first line without its newline, or "" (with `*ok` false) on timeout or end of input.
std::string ReadLine(int fd, std::string &text, Clock::time_point deadline, bool *ok) {
  *ok = false;
  for (;;) {
    size_t newline = text.find('\n');
    if (newline != std::string::npos) {
      std::string line = text.substr(0, newline);
      text.erase(0, newline + 1);
      *ok = true;
      return line;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::string();
    text.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ql-servers-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string Program(const std::string &relative) {
  const char *build = getenv("QL_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/" + relative;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop();
}

bool ServerProcess::Start(const std::string &program, const std::vector<std::string> &args,
                          const std::string &node_dir) {
  pid_ = Spawn(program, args, &node_dir, STDERR_FILENO, &stderr_fd_);
  if (pid_ < 0) {
    error_ = "cannot start " + program;
    return false;
  }
  auto deadline = Clock::now() + kDeadline;
  std::string text;
  for (;;) {
    bool ok = false;
    std::string line = ReadLine(stderr_fd_, text, deadline, &ok);
    if (!ok) {
      error_ = program + " did not get ready: " + line + text;
      return false;
    }
    if (line.find("ready") != std::string::npos) {
      ready_line_ = line;
      return true;
    }
  }
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = WaitExit(pid_, Clock::now() + kDeadline, &status);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stderr_fd_ >= 0) close(stderr_fd_);
  stderr_fd_ = -1;
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int ServerProcess::Run(const std::string &program, const std::vector<std::string> &args,
                       const std::string &node_dir, std::string *out) {
  int fd = -1;
  pid_t pid = Spawn(program, args, &node_dir, STDOUT_FILENO, &fd);
  if (pid < 0) return -1;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  if (!WaitExit(pid, Clock::now() + kDeadline, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Peer::~Peer() {
  End();
}

bool Peer::Start(const std::string &node_dir) {
  pid_ = Spawn(Program("tests/servers/sv_peer"), {}, &node_dir, STDOUT_FILENO, &out_, &in_);
  return pid_ > 0 && Command("hello") == "hello";
}

std::string Peer::Command(const std::string &line) {
  std::string text = line + "\n";
  if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::string();
  }
  bool ok = false;
  return ReadLine(out_, pending_, Clock::now() + kDeadline, &ok);
}

bool Peer::Exited() {
  int status = 0;
  if (pid_ <= 0 || !WaitExit(pid_, Clock::now() + kDeadline, &status)) return false;
  pid_ = -1;
  return true;
}

bool Peer::End() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) {
    if (out_ >= 0) close(out_);
    out_ = -1;
    return true;
  }
  int status = 0;
  bool ended = WaitExit(pid_, Clock::now() + kDeadline, &status);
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
