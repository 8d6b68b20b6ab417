// Starts a server program of this build in a fresh node directory for one test, waits for its
// ready line, and stops it with SIGTERM. Used by the integration tests of zorvek and brumel.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace svtest {

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The path of a program built here, e.g. Program("servers/zorvek").
std::string Program(const std::string &relative);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Starts `program` with `args`, QUORLOG_NODE_DIR set to `node_dir`, and waits up to 10 s
  // for a line on its standard error that contains "ready". False when it exits or stays
  // silent; error() then says why.
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::string &node_dir);
  // Sends SIGTERM and waits up to 10 s; returns the exit status, or -1 when it did not end
  // (it is then killed) or ended by a signal.
  int Stop();
  // Runs the program to its end with the given arguments and returns its exit status and
  // standard output (for --help and bad options).
  static int Run(const std::string &program, const std::vector<std::string> &args,
                 std::string *out);

  pid_t pid() const { return pid_; }
  const std::string &error() const { return error_; }
  const std::string &ready_line() const { return ready_line_; }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string error_;
  std::string ready_line_;
};

}  // namespace svtest
