// Pulse codes and timers that deliver pulses to the process channel.
#include "ipc/ip_pulse.h"

#include <cerrno>
#include <ctime>

#include "ipc/ip_conn.h"
#include "platform/pf_kernel.h"

namespace {

int PulseCounter = 0;  // last code handed out

}  // namespace

int IP_PulseNew() {
  // The receive reads codes as signed 8 bits: a 128th code would alias a platform pulse.
  if (PulseCounter >= IP_PULSE_MAX_CODE) {
    errno = EAGAIN;
    return -1;
  }
  return ++PulseCounter;
}

int IP_PulseDestroy(int) {
  return 0;
}

int IP_PulseTimed(int code, long s1, long ns1, long s2, long ns2) {
  const pf::SigEvent event = pf::PulseEvent(IP_GetConnectionID(), pf::getprio(0), code, 0);
  int timer = -1;
  if (pf::timer_create(CLOCK_REALTIME, &event, &timer) == -1) return -1;
  if (IP_TimerTime(timer, 0, s1, ns1, s2, ns2) == -1) {
    const int error = errno;
    pf::timer_delete(timer);
    errno = error;
    return -1;
  }
  return timer;
}

int IP_TimerTime(int timer, int absolute, long s1, long ns1, long s2, long ns2) {
  if (timer == -1) return -1;
  itimerspec setting{};
  setting.it_value.tv_sec = s1;
  setting.it_value.tv_nsec = ns1;
  setting.it_interval.tv_sec = s2;
  setting.it_interval.tv_nsec = ns2;
  return pf::timer_settime(timer, absolute ? pf::kTimerAbstime : 0, &setting, nullptr);
}

int IP_TimerDelete(int timer) {
  return pf::timer_delete(timer);
}

int IP_IsPulse(int code, int rcvid, const void *buffer) {
  return rcvid == 0 && pf::PulseCode(buffer) == code ? 1 : 0;
}
