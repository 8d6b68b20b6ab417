/*
 * Runs programs as child processes with one of their output streams captured through a pipe. Start
 * reads standard error up to the ready line and leaves the process running until Stop or the
 * destructor ends it, while Run collects standard output to its end and reaps the child before it
 * returns. Both rely on WaitExit, which polls so that waiting for an exit has a deadline.
 */
#include "tests/servers/server_process.h"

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

namespace svtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

// Forks and execs `program`; the child's standard output or error (by `fd`) goes into a pipe
// whose read end is returned in `*read_end`.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string *node_dir, int fd, int *read_end) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends at execv; the copy made by dup2 lacks the flag, so the
  // chosen stream stays connected.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer to the strings in all, which must stay unchanged until execv.
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], fd);
    if (node_dir != nullptr) setenv("QUORLOG_NODE_DIR", node_dir->c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held this write end, its reads would never see end of file after the child
  // exits.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return -1;
  }
  *read_end = pipe_fds[0];
  return pid;
}

// Waits for `pid` until the deadline; its status in `*status`. False when it still runs.
bool WaitExit(pid_t pid, Clock::time_point deadline, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    // Checked after waitpid, so a child that has already ended is reaped even when the deadline
    // has passed.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ql-servers-XXXXXX").string();
  // mkdtemp replaces the X characters in place. On failure path_ stays empty and the destructor
  // removes nothing.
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
    // One read may bring part of a line or several. With "loading\nserver ready\n" the first pass
    // discards "loading" and the second returns "server ready".
    size_t newline = text.find('\n');
    if (newline != std::string::npos) {
      std::string line = text.substr(0, newline);
      text.erase(0, newline + 1);
      if (line.find("ready") != std::string::npos) {
        ready_line_ = line;
        return true;
      }
      continue;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      error_ = program + " did not get ready: " + text;
      return false;
    }
    pollfd p{stderr_fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[512];
    ssize_t n = read(stderr_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      // pid_ stays set on this failure, so the destructor still reaps the child.
      error_ = program + " ended before it was ready: " + text;
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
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
                       std::string *out) {
  int fd = -1;
  pid_t pid = Spawn(program, args, nullptr, STDOUT_FILENO, &fd);
  if (pid < 0) return -1;
  char chunk[512];
  // The output is drained before the wait, because a child that fills the pipe blocks in its write
  // and cannot exit.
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

}  // namespace svtest
