// Pulses: outlets that send them without blocking, the pulses a socket could not take yet, and
// the flush at exit.
//
// Notes on the design:
// 1. Pulses never block: a pulse that the peer's socket cannot take waits in its outlet, in
//    order, behind earlier ones. Every call into the layer pushes waiting pulses on; MsgReceive
//    and MsgSend also wait for the sockets to take them, and exit flushes them.
// 2. An outlet with waiting pulses is on S().pending exactly while its queue is not empty
//    (Flush takes it off when the queue empties or the peer is gone).
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <vector>

#include "platform/pf_msg_state.h"

namespace pf::internal {
namespace {

// Sends one pulse frame without blocking: 1 sent, 0 no room, -1 peer gone.
int TrySendPulse(int fd, const PendingPulse &p) {
  uint8_t head[kFrameSize];
  Frame f;
  f.kind = kFramePulse;
  f.code = p.code;
  f.arg1 = static_cast<uint32_t>(p.value);
  EncodeFrame(f, head);
  for (;;) {
    if (send(fd, head, kFrameSize, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 1;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

// Sends what the outlet's socket takes now. A peer that is gone takes nothing more: its
// pulses are dropped with it.
void Flush(Outlet *o) {
  while (!o->pending.empty()) {
    int r = TrySendPulse(o->fd, o->pending.front());
    if (r == 0) return;
    if (r < 0) o->pending.clear();
    if (r > 0) o->pending.pop_front();
  }
  ForgetPending(o);
}

}  // namespace

void EncodePulse(uint8_t *out, int code, int32_t value, int32_t scoid, size_t cap) {
  if (cap == 0) return;
  uint8_t rec[kPulseSize] = {};
  rec[kPulseCodeOffset] = static_cast<uint8_t>(code);
  PutLE32(rec + kPulseValueOffset, static_cast<uint32_t>(value));
  PutLE32(rec + kPulseScoidOffset, static_cast<uint32_t>(scoid));
  memcpy(out, rec, cap < kPulseSize ? cap : kPulseSize);
}

void Unwatch(Outlet *o) {
  if (o->watch_ep >= 0 && o->fd >= 0) epoll_ctl(o->watch_ep, EPOLL_CTL_DEL, o->fd, nullptr);
  o->watch_ep = -1;
}

void ForgetPending(Outlet *o) {
  auto &v = S().pending;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == o) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  }
  Unwatch(o);
}

void FlushAll() {
  auto v = S().pending;  // Flush edits the list
  for (Outlet *o : v) Flush(o);
  auto &orph = S().orphans;
  for (size_t i = 0; i < orph.size();) {
    if (orph[i]->pending.empty()) {
      CloseFd(orph[i]->fd);
      orph.erase(orph.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

int SendPulse(Outlet *o, int code, int32_t value) {
  PendingPulse p = {static_cast<int8_t>(code), value};
  if (o->pending.empty()) {
    int r = TrySendPulse(o->fd, p);
    if (r > 0) return 0;
    if (r < 0) return Fail(ESRCH);
    S().pending.push_back(o);
  }
  o->pending.push_back(p);
  return 0;
}

int WaitReadableFlushing(int fd) {
  std::vector<struct pollfd> fds;
  for (;;) {
    FlushAll();
    if (S().pending.empty()) return 0;
    fds.assign(1, {fd, POLLIN, 0});
    for (Outlet *o : S().pending) fds.push_back({o->fd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) return -1;
    if (fds[0].revents != 0) return 0;
  }
}

int FlushBlocking(Outlet *o, int64_t deadline_ms) {
  for (;;) {
    Flush(o);
    if (o->pending.empty()) return 0;
    struct pollfd p = {o->fd, POLLOUT, 0};
    int wait = -1;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - MonoMs();
      if (left <= 0) return Fail(ETIMEDOUT);
      wait = static_cast<int>(left);
    }
    if (poll(&p, 1, wait) < 0 && errno == EINTR) return -1;
  }
}

// As the kernel would deliver them after the sender ended; a receiver that takes none for
// kExitFlushMs loses them. Replies that wait for room go out the same way.
void FlushAtExit() {
  int64_t deadline = MonoMs() + kExitFlushMs;
  FlushRepliesAtExit(deadline);
  std::vector<Outlet *> all = S().pending;
  for (auto &o : S().orphans) all.push_back(o.get());
  for (Outlet *o : all) {
    while (!o->pending.empty() && FlushBlocking(o, deadline) != 0 && errno == EINTR) {
    }
  }
}

void WatchOutlets(Channel *ch) {
  for (Outlet *o : S().pending) {
    if (o->watch_ep == ch->ep) continue;
    Unwatch(o);
    struct epoll_event ev = {};
    ev.events = EPOLLOUT;
    ev.data.u64 = MakeTag(kTagOutlet, 0, static_cast<uint32_t>(o->fd));
    if (epoll_ctl(ch->ep, EPOLL_CTL_ADD, o->fd, &ev) == 0) o->watch_ep = ch->ep;
  }
}

void FlushOutletFd(Channel *ch, int fd) {
  auto v = S().pending;
  for (Outlet *o : v) {
    if (o->fd == fd && o->watch_ep == ch->ep) Flush(o);
  }
}

}  // namespace pf::internal

namespace pf {

void FlushBeforeExit() {
  internal::FlushAtExit();
}

}  // namespace pf
