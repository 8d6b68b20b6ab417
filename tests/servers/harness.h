// What the integration tests of zorvek and brumel share: a fresh node directory, the programs
// of this build, a peer process that acts as a second client, and a channel of the test
// process that receives pulses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "servers/sv_launch.h"
#include "tests/support/ts_spawn.h"
#include "tests/support/ts_temp_dir.h"

namespace svtest {

using sv::ServerProcess;

// A fresh temporary directory, removed with everything in it when the object goes.
using TempDir = ts::TempDir;

// The path of a program built here, e.g. Program("servers/zorvek").
using ts::Program;

// A second client process (the program tests/servers/sv_peer): it reads one command per line
// and answers each with one line. Commands:
//   zorvek TEXT        sends TEXT to the name server over its connection, answers the reply
//   queue NAME SIZE    opens its queue NAME for reading (O_CREAT) and sizes it: "ok" or
//                      "error N"
//   arm NAME PID CHID CODE
//                      arms the arrival event of its queue NAME with a pulse of CODE to
//                      channel CHID of process PID: "ok" or "error N"
//   inform PID CHID CODE
//                      asks the name server for a pulse of CODE to channel CHID of process
//                      PID on every change: "ok" or "error N"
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
  int chid() const { return chid_; }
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
