#include "servers/sv_proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sv {
namespace {

// Reads state and start time from /proc/<pid>/stat. The command name in parentheses may hold
// blanks and parentheses itself, so the fields are counted from the last closing parenthesis.
bool ReadStat(pid_t pid, char *state, uint64_t *start) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char *p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  // After the state come 18 more fields before the start time (field 22 of the line).
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

ProcessId ProcessIdentify(pid_t pid) {
  ProcessId id;
  id.pid = pid;
  char state = 0;
  uint64_t start = 0;
  if (ReadStat(pid, &state, &start)) id.start = start;
  return id;
}

bool ProcessAlive(const ProcessId &id) {
  char state = 0;
  uint64_t start = 0;
  if (!ReadStat(id.pid, &state, &start)) return false;
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return start == id.start;
}

}  // namespace sv
