// Process identity for the servers: a process id together with the start time of the process,
// so that a registration or a queue is never credited to a later process that reuses the id.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace sv {

struct ProcessId {
  pid_t pid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot; 0 when it could not be read
};

// The identity of the running process `pid`; start 0 when the process does not exist.
ProcessId ProcessIdentify(pid_t pid);

// True while the process still runs: it exists, is no zombie, and its start time matches.
bool ProcessAlive(const ProcessId &id);

inline bool SameProcess(const ProcessId &a, const ProcessId &b) {
  return a.pid == b.pid && a.start == b.start;
}

}  // namespace sv
