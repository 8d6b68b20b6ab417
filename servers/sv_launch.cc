/*
 * Starts programs as child processes with pipes on their standard streams, waits for them with
 * deadlines and turns their end into an exit status. Spawn does the fork and exec for both ways of
 * use. Start reads the child's standard error line by line until it is ready, then leaves the pipe
 * to a forwarding thread, which Stop joins after it has reaped the child. Run instead collects
 * standard output to its end and reaps the child itself.
 */
#include "servers/sv_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/pf_node.h"

namespace sv {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

}  // namespace

std::string BuildDir() {
  const char *build = getenv("QL_BUILD_DIR");
  return build != nullptr ? build : ".";
}

pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string *node_dir, int fd, int *read_end, int *write_end) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy dup2 makes
  // lacks the flag and stays open there.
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
  // argv points into the strings of `all`, so that vector must be complete before the first
  // pointer is taken.
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], fd);
    if (in_fds[0] >= 0) dup2(in_fds[0], STDIN_FILENO);
    if (node_dir != nullptr) setenv(pf::kNodeDirVariable, node_dir->c_str(), 1);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; a program that
    // cannot be executed thus shows up as status 127.
    _exit(127);
  }
  // While the parent held this write end, reading the pipe would never reach its end.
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

bool WaitExit(pid_t pid, Clock::time_point deadline, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Bytes after the newline stay in `text` for the next call: "a\nready\nx" yields "a", then
// "ready", and leaves "x".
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
    // pid_ stays set on this failure, so Stop or the destructor still ends and reaps the child.
    if (!ok) {
      error_ = program + " did not get ready: " + line + text;
      return false;
    }
    if (line.find("ready") != std::string::npos) {
      // A server that filled the pipe would block on its next diagnostic: from now on its
      // standard error is passed on to ours.
      int fd = stderr_fd_;
      // The thread owns the descriptor from here on; -1 keeps Stop from closing it a second time.
      stderr_fd_ = -1;
      forward_ = std::thread([fd, rest = std::move(text)] {
        ssize_t ignored = ::write(STDERR_FILENO, rest.data(), rest.size());
        char chunk[512];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
          ignored = ::write(STDERR_FILENO, chunk, n);
        (void)ignored;
        close(fd);
      });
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
  // Makes a second Stop, or the destructor after it, do nothing: the reaped pid may by then belong
  // to another process.
  pid_ = -1;
  if (stderr_fd_ >= 0) close(stderr_fd_);
  stderr_fd_ = -1;
  if (forward_.joinable()) forward_.join();  // the pipe ends with the server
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
  // The time limit starts only once the output has ended.
  if (!WaitExit(pid, Clock::now() + kDeadline, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sv
