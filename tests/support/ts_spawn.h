// Starting a program of the build from a test and reaping it: its standard output and error on
// pipes, reads that wait for a text with a deadline, and waits that never hang a test (a child
// that does not end in time is killed). Used by the fixtures of ipc, servers and faults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ts {

using Clock = std::chrono::steady_clock;

// How long a fixture waits for a program to answer, to get ready or to end.
constexpr auto kDeadline = std::chrono::seconds(20);

// The path of a program of this build ($QL_BUILD_DIR, else "."): Program("servers/zorvek").
std::string Program(const std::string &relative);

// A started program. The descriptors are the read ends of its standard output and error
// (`err` is -1 when both go to `out`); all are -1 when it did not start.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

enum class Output {
  kSeparate,  // standard output to `out`, standard error to `err`
  kMerged,    // both to `out`, in the order written
};

// Forks and execs `program` with `args` and the test's environment. The child is killed when
// the test program ends first, so a failed test leaves no process behind. pid -1 on failure.
Child Spawn(const std::string &program, const std::vector<std::string> &args,
            Output output = Output::kSeparate);

// Reads from `fd` until what was read holds `needle`, the stream ends or the deadline passes.
// Returns everything read.
std::string ReadUntil(int fd, const std::string &needle, Clock::time_point deadline);
inline std::string ReadUntil(int fd, const std::string &needle) {
  return ReadUntil(fd, needle, Clock::now() + kDeadline);
}

// Waits until the deadline for the child to end, then kills it with SIGKILL; reaps it and
// closes its descriptors. Its wait status (a killed child's shows SIGKILL), -1 when it was not
// started; the child is reset to "not started".
int Wait(Child *child, Clock::time_point deadline);
// Sends SIGTERM, then as Wait. -1 when it was not running.
int Stop(Child *child, Clock::time_point deadline);

}  // namespace ts
