// The server side of messages: accepted client connections in slots, receive ids and their
// generations, MsgReceive over a channel's sources, MsgReply / MsgError, MsgDeliverEvent and
// the receive timeout.
//
// Notes on the design:
// 1. MsgReceive takes the ready sources of one epoll_wait in turn, one item each, before it
//    waits again, so no source starves the others.
// 2. A receive id is a server connection slot (low kSlotBits) and the generation of the
//    message in that slot (19 bits). Every message takes a new generation, so a receive id
//    answers once and a stale one does not reach a later sender.
// 3. A slot holds its connection from accept to CloseServerConn; its epoll tag carries the
//    connection's scoid, so that a stale readiness of an earlier holder is ignored.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/pf_check.h"
#include "platform/pf_msg_state.h"
#include "platform/pf_resmgr.h"

namespace pf {
namespace internal {
namespace {

constexpr int kNothing = -2;  // the source had nothing to deliver

ServerConn *SlotOf(int rcvid, uint32_t *gen) {
  if (rcvid <= 0) return nullptr;
  unsigned slot = static_cast<unsigned>(rcvid) & (kMaxSlots - 1);
  *gen = static_cast<unsigned>(rcvid) >> kSlotBits;
  return S().slots[slot].get();
}

int SlotIndex(int rcvid) {
  return rcvid & (kMaxSlots - 1);
}

uint32_t BumpGen(int slot) {
  uint32_t &g = S().slot_gen[slot];
  const uint32_t before = g;
  g = (g + 1) & kGenMask;
  if (g == 0) g = 1;
  PF_CHECK(g != before && g != 0);  // note 2: every message a new generation
  return g;
}

int MessageId(int slot, uint32_t gen) {
  const int id = static_cast<int>(gen << kSlotBits | static_cast<uint32_t>(slot));
  // Note 2: a receive id is positive and names its slot and generation.
  PF_CHECK(id > 0 && SlotIndex(id) == slot && static_cast<uint32_t>(id) >> kSlotBits == gen);
  return id;
}

// The connection whose message rcvid names and still waits for its reply, or null.
ServerConn *AwaitingConn(int rcvid) {
  uint32_t gen = 0;
  ServerConn *c = SlotOf(rcvid, &gen);
  if (c == nullptr || !c->awaiting || S().slot_gen[SlotIndex(rcvid)] != gen) return nullptr;
  return c;
}

// Whether rcvid was given out on the connection that now holds its slot.
bool IssuedOn(ServerConn *c, int rcvid, uint32_t gen) {
  if (c->messages > kGenMask) return true;
  uint32_t cur = S().slot_gen[SlotIndex(rcvid)];
  return ((cur - gen) & kGenMask) <= ((cur - c->first_gen) & kGenMask);
}

int FreeSlot() {
  static int hint = 0;
  for (int i = 0; i < kMaxSlots - 1; ++i) {
    hint = hint % (kMaxSlots - 1) + 1;
    if (S().slots[hint] == nullptr) return hint;
  }
  return 0;
}

void FillInfo(MsgInfo *info, int chid, pid_t pid, int32_t scoid, size_t msglen, size_t srcmsglen) {
  if (info == nullptr) return;
  *info = MsgInfo();
  info->pid = pid;
  info->tid = scoid != 0 ? 1 : 0;
  info->chid = chid;
  info->scoid = scoid;
  info->priority = kDefaultPriority;
  info->msglen = static_cast<int32_t>(msglen);
  info->srcmsglen = static_cast<int32_t>(srcmsglen);
}

// Frames a client may send: on a channel messages and pulses; on an attached path an open
// first, then requests on the opened descriptor. Anything else ends the connection.
bool Allowed(const ServerConn *c, uint8_t kind) {
  if (!c->resmgr) return kind == kFrameMsg || kind == kFramePulse;
  if (!c->opened) return kind == kFrameOpen && !c->awaiting;
  return kind == kFrameRead || kind == kFrameWrite || kind == kFrameDevctl;
}

int IoKind(uint8_t kind) {
  switch (kind) {
    case kFrameOpen:
      return kIoOpen;
    case kFrameRead:
      return kIoRead;
    case kFrameWrite:
      return kIoWrite;
    case kFrameDevctl:
      return kIoDevctl;
    default:
      return kIoNone;
  }
}

// The client of slot went away. A resource-manager client that had opened is told to the
// server as a close request; its receive id is already stale.
int Hangup(int slot, MsgInfo *info) {
  ServerConn *c = S().slots[slot].get();
  bool tell = c->resmgr && c->opened;
  int chid = c->ch->chid;
  pid_t pid = c->pid;
  int32_t scoid = c->scoid;
  CloseServerConn(slot);
  if (!tell) return kNothing;
  FillInfo(info, chid, pid, scoid, 0, 0);
  if (info != nullptr) info->io = kIoClose;
  return MessageId(slot, BumpGen(slot));
}

void KeepEventAddress(ServerConn *c, const Frame &f) {
  ServerConn::EventAddress a = {static_cast<int32_t>(f.arg2), static_cast<pid_t>(f.arg4),
                                static_cast<int>(f.arg5)};
  for (auto &e : c->events) {
    if (e.coid == a.coid) {
      e = a;
      return;
    }
  }
  c->events.push_back(a);
}

// A connection that sent a pulse likely has more: it goes to the back of the ready list, so
// that a stream of pulses costs no epoll_wait each, and the other ready sources keep their turn.
// After kReadyMax such turns the channel waits again, so that sources that became ready
// meanwhile are seen.
void Again(Channel *ch, const epoll_event &ev) {
  if (++ch->again > kReadyMax) return;
  if (ch->nready == kReadyCap) {
    std::copy(ch->ready + ch->next, ch->ready + ch->nready, ch->ready);
    ch->nready -= ch->next;
    ch->next = 0;
  }
  if (ch->nready < kReadyCap) ch->ready[ch->nready++] = ev;
}

// The epoll timeout for the receive timeout that is set: -1 none, else milliseconds.
int ReceiveWaitMs(TimeoutMode mode, int64_t at_ns) {
  if (mode == kNoTimeout) return -1;
  if (mode == kTimeoutNow) return 0;
  int64_t left = at_ns - MonoNs();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

void AcceptAll(Channel *ch, int listen_fd) {
  bool resmgr = false;
  for (const Listener &l : ch->listeners) {
    if (l.fd == listen_fd) resmgr = l.resmgr;
  }
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    AdoptConnection(ch, fd, resmgr);
  }
}

int ReadConn(Channel *ch, int slot, uint32_t serial, void *msg, size_t bytes, MsgInfo *info) {
  ServerConn *c = S().slots[slot].get();
  if (c == nullptr || c->ch != ch || (static_cast<uint32_t>(c->scoid) & 0xFFFFFF) != serial) {
    return kNothing;
  }
  Frame f;
  ssize_t r = ReceiveFrame(c->fd, &f, msg, bytes, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return kNothing;
  if (r < static_cast<ssize_t>(kFrameSize) || !Allowed(c, f.kind)) return Hangup(slot, info);
  size_t sent = static_cast<size_t>(r) - kFrameSize;
  size_t stored = sent < bytes ? sent : bytes;
  if (f.kind == kFramePulse) {
    EncodePulse(static_cast<uint8_t *>(msg), f.code, static_cast<int32_t>(f.arg1), c->scoid, bytes);
    FillInfo(info, ch->chid, c->pid, c->scoid, kPulseSize, kPulseSize);
    return 0;
  }
  if (sent > f.total) return Hangup(slot, info);
  if (sent < f.total && ReceivePieces(c->fd, f, static_cast<uint8_t *>(msg), bytes, &stored, &sent,
                                      kServerWaitMs) != 0) {
    return Hangup(slot, info);
  }
  c->awaiting = true;
  c->seq = f.seq;
  c->io = IoKind(f.kind);
  c->rbytes = 0;
  FillInfo(info, ch->chid, c->pid, c->scoid, stored, sent);
  MsgInfo unused;
  MsgInfo &in = info != nullptr ? *info : unused;
  in.io = c->io;
  switch (f.kind) {
    case kFrameMsg:
      c->rbytes = f.arg1;
      break;
    case kFrameOpen:
      in.io_flags = static_cast<int32_t>(f.arg1);
      in.io_mode = static_cast<int32_t>(f.arg3);
      break;
    case kFrameRead:
      c->rbytes = f.arg1;
      in.io_nbytes = static_cast<int32_t>(f.arg1);
      break;
    case kFrameDevctl:
      c->rbytes = f.arg3;
      in.io_dcmd = f.arg1;
      in.io_nbytes = static_cast<int32_t>(f.arg3);
      if (f.flags & kFlagEvent) KeepEventAddress(c, f);
      break;
    default:
      break;
  }
  ++c->messages;
  return MessageId(slot, BumpGen(slot));
}

int DeliverOwed(Channel *ch, void *msg, size_t bytes, MsgInfo *info) {
  OwedPulse &o = ch->owed.front();
  EncodePulse(static_cast<uint8_t *>(msg), o.code, o.value, 0, bytes);
  if (--o.count == 0) ch->owed.pop_front();
  FillInfo(info, ch->chid, SelfPid(), 0, kPulseSize, kPulseSize);
  return 0;
}

int DeliverArmed(Channel *ch, int fd, void *msg, size_t bytes, MsgInfo *info) {
  for (size_t i = 0; i < ch->armed.size(); ++i) {
    if (ch->armed[i].fd != fd) continue;
    SigEvent ev = ch->armed[i].event;
    ch->armed.erase(ch->armed.begin() + static_cast<long>(i));
    UnwatchFd(ch, fd);
    EncodePulse(static_cast<uint8_t *>(msg), static_cast<int8_t>(ev.code), ev.value, 0, bytes);
    FillInfo(info, ch->chid, SelfPid(), 0, kPulseSize, kPulseSize);
    return 0;
  }
  return kNothing;
}

}  // namespace

void CloseServerConn(int slot) {
  std::unique_ptr<ServerConn> &c = S().slots[slot];
  if (c == nullptr) return;
  UnwatchFd(c->ch, c->fd);
  CloseFd(c->fd);
  c.reset();
  BumpGen(slot);
}

bool AdoptConnection(Channel *ch, int fd, bool resmgr) {
  fd = MoveHigh(fd);
  struct ucred cred;
  socklen_t len = sizeof cred;
  int slot = FreeSlot();
  if (slot == 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);  // the client sees its channel gone
    return false;
  }
  auto conn = std::make_unique<ServerConn>();
  ServerConn *c = conn.get();
  c->fd = fd;
  c->ch = ch;
  c->pid = cred.pid;
  c->uid = cred.uid;
  c->gid = cred.gid;
  State &s = S();
  s.next_scoid = s.next_scoid == INT32_MAX ? 1 : s.next_scoid + 1;
  c->scoid = s.next_scoid;
  c->resmgr = resmgr;
  c->first_gen = BumpGen(slot);
  s.slots[slot] = std::move(conn);
  WatchFd(ch, fd, EPOLLIN, MakeTag(kTagConn, static_cast<uint32_t>(c->scoid), slot));
  return true;
}

}  // namespace internal

using namespace internal;

int MsgReceive(int chid, void *msg, size_t bytes, MsgInfo *info) {
  Enter();
  Channel *ch = FindChannel(chid);
  if (ch == nullptr) return Fail(ESRCH);
  State &s = S();
  TimeoutMode mode = std::exchange(s.timeout, kNoTimeout);
  for (;;) {
    if (ch->next >= ch->nready) {
      if (!ch->owed.empty()) return DeliverOwed(ch, msg, bytes, info);
      if (!s.pending.empty()) WatchOutlets(ch);
      int n = epoll_wait(ch->ep, ch->ready, kReadyMax, ReceiveWaitMs(mode, s.timeout_at_ns));
      if (n < 0) return -1;  // EINTR when a signal came
      if (n == 0) return Fail(ETIMEDOUT);
      ch->nready = n;
      ch->next = 0;
      ch->again = 0;
    }
    epoll_event ready = ch->ready[ch->next++];
    uint64_t tag = ready.data.u64;
    int index = static_cast<int>(tag & 0xFFFFFFFF);
    uint32_t gen = static_cast<uint32_t>(tag >> 32) & 0xFFFFFF;
    int r = kNothing;
    switch (tag >> 56) {
      case kTagListen:
        AcceptAll(ch, index);
        break;
      case kTagConn:
        r = ReadConn(ch, index, gen, msg, bytes, info);
        if (r == 0) Again(ch, ready);
        break;
      case kTagTimer:
        if (TakeTimerExpiry(ch, index)) r = DeliverOwed(ch, msg, bytes, info);
        break;
      case kTagArmed:
        r = DeliverArmed(ch, index, msg, bytes, info);
        break;
      case kTagOutlet:
        FlushOutletFd(ch, index);
        break;
    }
    if (r != kNothing) return r;
  }
}

int MsgReply(int rcvid, long status, const void *msg, size_t bytes) {
  Enter();
  ServerConn *c = AwaitingConn(rcvid);
  if (c == nullptr) return Fail(ESRCH);
  c->awaiting = false;
  if (c->io == kIoOpen) c->opened = true;
  Frame f;
  f.kind = kFrameReply;
  f.seq = c->seq;
  f.arg2 = status;
  size_t n = bytes < c->rbytes ? bytes : c->rbytes;
  if (SendMessage(c->fd, f, msg, n, kServerWaitMs) != 0) return Fail(ESRCH);
  return 0;
}

int MsgError(int rcvid, int error) {
  Enter();
  ServerConn *c = AwaitingConn(rcvid);
  if (c == nullptr) return Fail(ESRCH);
  c->awaiting = false;
  Frame f;
  f.kind = kFrameReply;
  f.seq = c->seq;
  f.arg1 = static_cast<uint32_t>(error);
  if (SendMessage(c->fd, f, nullptr, 0, kServerWaitMs) != 0) return Fail(ESRCH);
  return 0;
}

int ConnectClientInfo(int32_t scoid, ClientInfo *info) {
  Enter();
  for (const auto &slot : S().slots) {
    if (slot == nullptr || slot->scoid != scoid) continue;
    info->pid = slot->pid;
    info->uid = slot->uid;
    info->gid = slot->gid;
    return 0;
  }
  return Fail(ESRCH);
}

bool ClientIsOwner(int32_t scoid) {
  ClientInfo client;
  return ConnectClientInfo(scoid, &client) == 0 && client.uid == geteuid();
}

int MsgDeliverEvent(int rcvid, const SigEvent *event) {
  Enter();
  if (event == nullptr) return Fail(EINVAL);
  uint32_t gen = 0;
  ServerConn *c = SlotOf(rcvid, &gen);
  if (c == nullptr || !IssuedOn(c, rcvid, gen)) return Fail(ESRCH);
  if (event->notify == kSigevNone) return 0;
  if (event->notify != kSigevPulse) return Fail(ENOTSUP);
  if (event->code < INT8_MIN || event->code > INT8_MAX) return Fail(EINVAL);
  const ServerConn::EventAddress *a = nullptr;
  for (const auto &e : c->events) {
    if (e.coid == event->coid) a = &e;
  }
  if (a == nullptr) return Fail(EINVAL);
  State &s = S();
  uint64_t key = uint64_t(uint32_t(a->pid)) << 32 | uint32_t(a->chid);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = s.events.find(key);
    if (it == s.events.end()) {
      int fd = MoveHigh(ConnectSocket(c->ch->dir, ChannelSocketName(a->pid, a->chid)));
      if (fd < 0) return Fail(ESRCH);
      auto o = std::make_unique<Outlet>();
      o->fd = fd;
      it = s.events.emplace(key, std::move(o)).first;
    }
    if (SendPulse(it->second.get(), event->code, event->value) == 0) return 0;
    // The cached socket led to a channel that is gone; a new one may stand at its address.
    ForgetPending(it->second.get());
    CloseFd(it->second->fd);
    s.events.erase(it);
  }
  return Fail(ESRCH);
}

int TimerTimeout(clockid_t clock, int flags, const SigEvent *notify, const uint64_t *ntime,
                 uint64_t *otime) {
  (void)notify;
  EnsureInit();
  if (otime != nullptr) *otime = 0;
  if ((flags & ~(kTimeoutReceive | kAbsoluteFlags)) != 0) return Fail(EINVAL);
  State &s = S();
  if ((flags & kTimeoutReceive) == 0) {
    s.timeout = kNoTimeout;
    return 0;
  }
  if (ntime == nullptr) {
    s.timeout = kTimeoutNow;
    return 0;
  }
  int64_t rel = static_cast<int64_t>(*ntime);
  if (flags & kAbsoluteFlags) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    rel -= int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  s.timeout = kTimeoutAt;
  s.timeout_at_ns = MonoNs() + (rel > 0 ? rel : 0);
  return 0;
}

}  // namespace pf
