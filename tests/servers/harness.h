// What the integration tests of zorvek and brumel share: a fresh node directory, the server
// started in it (waiting for its ready line) and stopped with SIGTERM, a peer process that acts
// as a second client, and a channel of the test process that receives pulses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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
  // Runs the program to its end in `node_dir` with the given arguments and returns its exit
  // status and standard output (for --help, bad options, a second server).
  static int Run(const std::string &program, const std::vector<std::string> &args,
                 const std::string &node_dir, std::string *out);

  pid_t pid() const { return pid_; }
  const std::string &error() const { return error_; }
  const std::string &ready_line() const { return ready_line_; }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string error_;
  std::string ready_line_;
};

// A second client process (the program tests/servers/sv_peer): it reads one command per line
// and answers each with one line. Commands:
//   zorvek TEXT        sends TEXT to the name server over its connection, answers the reply
//   queue NAME SIZE    opens its queue NAME for reading (O_CREAT) and sizes it: "ok" or
//                      "error N"
//   orphan             forks a child that keeps the descriptors open until its standard input
//                      ends, then ends itself: "ok"
// It ends at the end of its standard input.
class Peer {
 public:
  ~Peer();
  bool Start(const std::string &node_dir);
  // One command and its answer line; "" when the peer does not answer within 10 s.
  std::string Command(const std::string &line);
  // Waits up to 10 s for it to end by itself (after "orphan") and reaps it.
  bool Exited();
  // Closes its input and reaps it; true when it ended within 10 s.
  bool End();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A channel of the test process with a connection to itself, for pulse events.
class PulseChannel {
 public:
  PulseChannel();
  ~PulseChannel();
  bool ok() const { return chid_ > 0 && coid_ >= 0; }
  // The 16 bytes of a pulse event with `code` for this channel.
  void Event(int code, uint8_t out[16]) const;
  // The code of the next pulse, waiting up to `timeout_ms`; -1 when none came.
  int Next(int timeout_ms);

 private:
  int chid_ = -1;
  int coid_ = -1;
};

// Sets QUORLOG_NODE_DIR of the test process.
void UseNode(const std::string &node_dir);

}  // namespace svtest
