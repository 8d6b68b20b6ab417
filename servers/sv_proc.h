// Process identity for the servers: a client process held by a pidfd, so that a registration
// or a queue is never credited to a later process that reuses its id, and so that asking
// whether it still runs costs one poll. Where no pidfd can be had, the start time of the
// process from /proc stands in for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace sv {

// Owns one pidfd.
class PidFd {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd();
  PidFd(const PidFd &) = delete;
  PidFd &operator=(const PidFd &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ProcessId {
  pid_t pid = 0;
  std::shared_ptr<const PidFd> handle;  // null when no pidfd could be opened
  uint64_t start = 0;  // without a handle: start time in clock ticks since boot, 0 if unknown
};

// The identity of the running process `pid`. Call it while the process is known to run (a
// client blocked in its request); for a process that does not exist it gives one that is not
// alive.
ProcessId ProcessIdentify(pid_t pid);

// The start time of the running process `pid` (clock ticks since boot), 0 when it does not
// run or cannot be read. A process id with the same start time names the same process.
uint64_t ProcessStartTime(pid_t pid);

// True while the process still runs; a zombie has ended.
bool ProcessAlive(const ProcessId &id);

// True when both name the same process that still runs.
bool SameProcess(const ProcessId &a, const ProcessId &b);

}  // namespace sv
