#include "util/ut_stop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

int UT_StopSignalFd() {
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (sigprocmask(SIG_BLOCK, &mask, &old) != 0) return -1;
  const int fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  return fd;
}

int UT_ReadStopSignal(int fd) {
  int last = 0;
  signalfd_siginfo si;
  while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    last = static_cast<int>(si.ssi_signo);
  }
  return last;
}
