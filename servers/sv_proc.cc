#include "servers/sv_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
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

bool Ended(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

PidFd::~PidFd() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessId ProcessIdentify(pid_t pid) {
  ProcessId id;
  id.pid = pid;
  if (pid <= 0) return id;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    id.handle = std::make_shared<const PidFd>(fd);
    return id;
  }
#endif
  char state = 0;
  uint64_t start = 0;
  if (ReadStat(pid, &state, &start) && !Ended(state)) id.start = start;
  return id;
}

uint64_t ProcessStartTime(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  return ReadStat(pid, &state, &start) && !Ended(state) ? start : 0;
}

bool ProcessAlive(const ProcessId &id) {
  if (id.handle != nullptr) {
    // A pidfd becomes readable when its process ends.
    pollfd p{id.handle->fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  char state = 0;
  uint64_t start = 0;
  if (id.start == 0 || !ReadStat(id.pid, &state, &start)) return false;
  return !Ended(state) && start == id.start;
}

// Two live processes never share an id, so the same id and both alive is the same process.
bool SameProcess(const ProcessId &a, const ProcessId &b) {
  return a.pid == b.pid && ProcessAlive(a) && ProcessAlive(b);
}

}  // namespace sv
