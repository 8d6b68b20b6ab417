// Pulse codes and timers that deliver pulses to the process channel. Codes are handed out
// 1, 2, 3, ... and never reused; the receive reads them as signed 8 bits, so at most 127.
#pragma once

#include <cstdint>

constexpr int IP_PULSE_MAX_CODE = 127;

// Next pulse code; -1 with EAGAIN once all 127 codes are taken.
int IP_PulseNew();
// Releases nothing: codes are never reused. Returns 0.
int IP_PulseDestroy(int code);
// A timer that sends a pulse with `code` to the process channel after (s1, ns1) and then every
// (s2, ns2) when that is not zero. Timer id, or -1 with errno. Delete it with IP_TimerDelete.
int IP_PulseTimed(int code, long s1, long ns1, long s2, long ns2);
// Re-arms a timer (absolute: s1/ns1 is a CLOCK_REALTIME date); zero first expiry stops it.
// The result of timer_settime; -1 when `timer` is -1.
int IP_TimerTime(int timer, int absolute, long s1, long ns1, long s2, long ns2);
// Deletes a timer made by IP_PulseTimed; pulses of expiries not yet received are dropped.
int IP_TimerDelete(int timer);
// 1 when the received item (reply id 0) is a pulse with this code, else 0.
int IP_IsPulse(int code, int rcvid, const void *buffer);
