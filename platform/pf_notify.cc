// Timers that deliver pulses (a timerfd in the channel's epoll set) and descriptor
// notification (ionotify). Both deliver only to channels of this process: the event's
// connection must lead to one.
#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <map>

#include "platform/pf_internal.h"

namespace pf {
namespace internal {
namespace {

// One armed or idle timer. The entry owns fd, which DropChannelTimers and timer_delete close
// before erasing it; ch is only borrowed, so the entry must go before its channel does.
struct Timer {
  int fd = -1;
  Channel *ch = nullptr;
  int code = 0;
  int32_t value = 0;
};

struct TimerTable {
  std::map<int, Timer> timers;
  // Ids only count up and are not handed out again after a delete, so a late event that carries an
  // old id finds no entry instead of another timer's.
  int next_id = 1;
};

TimerTable &T() {
  // Allocated once and never destroyed, so the table stays usable while static objects are torn
  // down at exit.
  static auto *table = new TimerTable;
  return *table;
}

void ForgetOwed(Channel *ch, int id) {
  for (auto it = ch->owed.begin(); it != ch->owed.end();) {
    it = it->timer == id ? ch->owed.erase(it) : it + 1;
  }
}

// Removes the arming of fd, in whichever channel of this process holds it.
void Disarm(int fd) {
  for (const auto &[chid, ch] : ChannelTable()) {
    for (size_t i = 0; i < ch->armed.size(); ++i) {
      if (ch->armed[i].fd != fd) continue;
      ch->armed.erase(ch->armed.begin() + static_cast<long>(i));
      UnwatchFd(ch.get(), fd);
      // One match is enough: ionotify disarms fd before it arms it again, so no second entry
      // exists.
      return;
    }
  }
}

}  // namespace

void DropChannelTimers(Channel *ch) {
  auto &timers = T().timers;
  for (auto it = timers.begin(); it != timers.end();) {
    if (it->second.ch != ch) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = timers.erase(it);
  }
  ch->owed.clear();
}

// Moves the expiries counted by the timerfd into ch->owed. The read resets the kernel's count and,
// as the descriptor is non-blocking, fails when nothing has expired; that gives false, as does an
// id that is gone or belongs to another channel.
bool TakeTimerExpiry(Channel *ch, int id) {
  auto it = T().timers.find(id);
  if (it == T().timers.end() || it->second.ch != ch) return false;
  uint64_t expiries = 0;
  if (::read(it->second.fd, &expiries, sizeof expiries) != sizeof expiries || expiries == 0) {
    return false;
  }
  // Only the last entry is merged, which keeps the order between timers: 2 expiries and then 3 of
  // the same timer become one entry with count 5, but with another timer's entry in between they
  // stay two.
  if (!ch->owed.empty() && ch->owed.back().timer == id) {
    ch->owed.back().count += expiries;
  } else {
    ch->owed.push_back({id, it->second.code, it->second.value, expiries});
  }
  return true;
}

}  // namespace internal

using namespace internal;

int timer_create(clockid_t clock, const SigEvent *event, int *timerid) {
  if (event == nullptr || timerid == nullptr) return Fail(EINVAL);
  if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) return Fail(EINVAL);
  // The code must fit a signed byte, -128 to 127.
  if (event->notify != kSigevPulse || event->code < INT8_MIN || event->code > INT8_MAX) {
    return Fail(EINVAL);
  }
  Channel *ch = ChannelOfConnection(event->coid);
  if (ch == nullptr) return -1;
  int fd = MoveHigh(timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC));
  if (fd < 0) return -1;
  int id = T().next_id++;
  if (WatchFd(ch, fd, EPOLLIN, MakeTag(kTagTimer, 0, static_cast<uint32_t>(id))) != 0) {
    // close may overwrite errno, so the reason for the failure is saved first.
    int err = errno;
    ::close(fd);
    return Fail(err);
  }
  T().timers[id] = {fd, ch, event->code, event->value};
  *timerid = id;
  return 0;
}

int timer_settime(int timerid, int flags, const struct itimerspec *value,
                  struct itimerspec *ovalue) {
  auto it = T().timers.find(timerid);
  if (it == T().timers.end() || value == nullptr || (flags & ~kAbsoluteFlags) != 0) {
    return Fail(EINVAL);
  }
  // Pulses already in ch->owed are untouched by a new setting; only timer_delete and
  // DropChannelTimers remove them.
  return timerfd_settime(it->second.fd, (flags & kAbsoluteFlags) ? TFD_TIMER_ABSTIME : 0, value,
                         ovalue);
}

int timer_gettime(int timerid, struct itimerspec *value) {
  auto it = T().timers.find(timerid);
  if (it == T().timers.end() || value == nullptr) return Fail(EINVAL);
  return timerfd_gettime(it->second.fd, value);
}

int timer_delete(int timerid) {
  auto it = T().timers.find(timerid);
  if (it == T().timers.end()) return Fail(EINVAL);
  // Unwatching needs the descriptor still open, and ForgetOwed needs the entry's channel, so the
  // erase comes last.
  UnwatchFd(it->second.ch, it->second.fd);
  ::close(it->second.fd);
  ForgetOwed(it->second.ch, timerid);
  T().timers.erase(it);
  return 0;
}

int ionotify(int fd, int action, int flags, const SigEvent *event) {
  if (action != kNotifyActionPoll && action != kNotifyActionPollArm) return Fail(EINVAL);
  if (fd < 0) return Fail(EBADF);
  int wanted = flags & (kNotifyCondInput | kNotifyCondOutput);
  short events = static_cast<short>(((wanted & kNotifyCondInput) ? POLLIN : 0) |
                                    ((wanted & kNotifyCondOutput) ? POLLOUT : 0));
  struct pollfd p = {fd, events, 0};
  // A timeout of 0 only looks at the present state. POLLNVAL, POLLHUP and POLLERR are reported
  // even when events is 0.
  if (poll(&p, 1, 0) < 0) return -1;
  if (p.revents & POLLNVAL) return Fail(EBADF);
  int ready = 0;
  // End of input and errors count as input: a read will not block.
  if ((wanted & kNotifyCondInput) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    ready |= kNotifyCondInput;
  }
  if ((wanted & kNotifyCondOutput) && (p.revents & (POLLOUT | POLLERR))) {
    ready |= kNotifyCondOutput;
  }
  if (action == kNotifyActionPoll) {
    Disarm(fd);
    return ready;
  }
  // A condition that already holds is returned at once: no pulse is armed for it and event is not
  // examined.
  if (ready != 0) return ready;
  if (event == nullptr || event->notify != kSigevPulse || wanted == 0) return Fail(EINVAL);
  Channel *ch = ChannelOfConnection(event->coid);
  if (ch == nullptr) return Fail(errno == EBADF ? EINVAL : ENOTSUP);
  // Any earlier arming of fd is replaced, even one held by another channel.
  Disarm(fd);
  // EPOLLONESHOT makes one arming report at most once; a further notification takes a new call.
  uint32_t watch = EPOLLONESHOT | ((wanted & kNotifyCondInput) ? EPOLLIN : 0u) |
                   ((wanted & kNotifyCondOutput) ? EPOLLOUT : 0u);
  if (WatchFd(ch, fd, watch, MakeTag(kTagArmed, 0, static_cast<uint32_t>(fd))) != 0) return -1;
  ch->armed.push_back({fd, *event});
  return 0;
}

}  // namespace pf
