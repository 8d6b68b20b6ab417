// Calls not built yet: each fails with ENOSYS.
#include <errno.h>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace pf {
namespace {
// Gives the calls below their shared failure result, so that a caller tests for -1 and then reads
// errno.
int NotYet() {
  errno = ENOSYS;
  return -1;
}
}  // namespace

int ChannelCreate(unsigned) {
  return NotYet();
}
int ChannelDestroy(int) {
  return NotYet();
}
int ConnectAttach(uint32_t, pid_t, int, unsigned, int) {
  return NotYet();
}
int ConnectDetach(int) {
  return NotYet();
}
long MsgSend(int, const void *, size_t, void *, size_t) {
  return NotYet();
}
// The buffer and the MsgInfo stay as the caller left them, so neither may be read after the -1.
int MsgReceive(int, void *, size_t, MsgInfo *) {
  return NotYet();
}
int MsgReply(int, long, const void *, size_t) {
  return NotYet();
}
int MsgError(int, int) {
  return NotYet();
}
int MsgSendPulse(int, int, int, int) {
  return NotYet();
}
int MsgDeliverEvent(int, const SigEvent *) {
  return NotYet();
}
int TimerTimeout(clockid_t, int, const SigEvent *, const uint64_t *, uint64_t *) {
  return NotYet();
}
// Being in namespace pf, this timer family overloads nothing in the C library: timers here are
// plain int ids and events are SigEvent.
int timer_create(clockid_t, const SigEvent *, int *) {
  return NotYet();
}
int timer_settime(int, int, const struct itimerspec *, struct itimerspec *) {
  return NotYet();
}
int timer_gettime(int, struct itimerspec *) {
  return NotYet();
}
int timer_delete(int) {
  return NotYet();
}
int ionotify(int, int, int, const SigEvent *) {
  return NotYet();
}
int PathAttach(int, const char *) {
  return NotYet();
}
int PathDetach(int, const char *) {
  return NotYet();
}
int open(const char *, int, mode_t) {
  return NotYet();
}
ssize_t read(int, void *, size_t) {
  return NotYet();
}
ssize_t write(int, const void *, size_t) {
  return NotYet();
}
// Inside namespace pf an unqualified close finds this function; code that means the system call
// must write ::close, as pf_wire.cc does.
int close(int) {
  return NotYet();
}
// Unlike its neighbours it returns the error number itself: errno is not set, and a test for -1
// would miss the failure.
int devctl(int, uint32_t, void *, size_t, int *) {
  return ENOSYS;
}

}  // namespace pf
