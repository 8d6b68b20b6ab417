// A child process that answers every message on its first channel with an empty reply: the
// platform layer's bare round trip, the baseline that benchmarks of the servers and of the
// historian compare a request with.
#pragma once

#include <errno.h>
#include <unistd.h>

#include "platform/pf_kernel.h"

namespace bench {

// Forks the echo child. Returns its pid with *chid set to its channel, or -1 with errno.
inline pid_t StartEcho(int *chid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int own = pf::ChannelCreate(0);
    if (::write(fds[1], &own, sizeof own) != sizeof own) _exit(1);
    close(fds[1]);
    char buffer[256];
    for (;;) {
      int rcvid = pf::MsgReceive(own, buffer, sizeof buffer, nullptr);
      if (rcvid > 0) pf::MsgReply(rcvid, 0, buffer, 0);
      if (rcvid < 0 && errno != EINTR) _exit(0);
    }
  }
  close(fds[1]);
  if (pid < 0 || ::read(fds[0], chid, sizeof *chid) != sizeof *chid || *chid < 0) {
    close(fds[0]);
    if (pid > 0) errno = ESRCH;
    return -1;
  }
  close(fds[0]);
  return pid;
}

}  // namespace bench
