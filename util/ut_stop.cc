/*
 * Turns stop signals into data on a descriptor: one half blocks the signals and opens a signalfd,
 * the other drains it.
 */
#include "util/ut_stop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

int UT_StopSignalFd() {
  return UT_StopSignalFdWith(0);
}

int UT_StopSignalFdWith(int extra) {
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (extra != 0) sigaddset(&mask, extra);
  if (sigprocmask(SIG_BLOCK, &mask, &old) != 0) return -1;
  const int fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  // The signals are already blocked here, so one arriving now stays pending for the descriptor;
  // unblocked, the default action would end the process.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  if (extra != 0) signal(extra, SIG_DFL);
  return fd;
}

int UT_ReadStopSignal(int fd) {
  // With 0 as extra, a signal added through UT_StopSignalFdWith would count as a stop.
  return UT_ReadSignals(fd, 0, nullptr);
}

int UT_ReadSignals(int fd, int extra, bool *extra_seen) {
  int last = 0;
  signalfd_siginfo si;
  // Ends when the non-blocking descriptor is empty and read returns -1.
  while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    const int signo = static_cast<int>(si.ssi_signo);
    if (extra != 0 && signo == extra) {
      if (extra_seen != nullptr) *extra_seen = true;
    } else {
      last = signo;
    }
  }
  return last;
}
