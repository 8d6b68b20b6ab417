// Starting and stopping the node's programs: a server is started with its node directory, is
// ready when it prints a line with "ready" on standard error, and stops on SIGTERM. Used by the
// server tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sv {

using Clock = std::chrono::steady_clock;

// The directory the tests of this build find its programs in: $QL_BUILD_DIR, else ".".
std::string BuildDir();

// Forks and execs `program` with `args`, QUORLOG_NODE_DIR set to `*node_dir` when given. The
// child's descriptor `fd` (standard output or error) goes into a pipe whose read end is
// returned in `*read_end`; with `write_end` its standard input comes from a pipe too, whose
// write end is returned there. Returns the child's pid, or -1.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
            const std::string *node_dir, int fd, int *read_end, int *write_end = nullptr);

// Waits for `pid` until the deadline and reaps it; its status in `*status`. False when it
// still runs.
bool WaitExit(pid_t pid, Clock::time_point deadline, int *status);

// Reads from `fd` into `text` until it holds a newline or the deadline passes; returns the
// first line without its newline, or "" (with `*ok` false) on timeout or end of input.
std::string ReadLine(int fd, std::string &text, Clock::time_point deadline, bool *ok);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Starts `program` with `args`, QUORLOG_NODE_DIR set to `node_dir`, and waits up to 10 s
  // for a line on its standard error that contains "ready". False when it exits or stays
  // silent; error() then says why. Its later output on standard error goes to ours.
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::string &node_dir);
  // Sends SIGTERM and waits up to 10 s; returns the exit status, or -1 when it did not end
  // (it is then killed) or ended by a signal.
  int Stop();
  // Runs the program to its end in `node_dir` with the given arguments and returns its exit
  // status and standard output (for --help, bad options, a second server).
  static int Run(const std::string &program, const std::vector<std::string> &args,
                 const std::string &node_dir, std::string *out);

  pid_t pid() const { return pid_; }
  const std::string &error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::thread forward_;
  std::string error_;
};

}  // namespace sv
