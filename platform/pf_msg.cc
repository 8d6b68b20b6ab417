// Channels, connections, MsgSend / MsgReceive / MsgReply, pulses and events over AF_UNIX
// SOCK_SEQPACKET sockets.
//
// Notes on the design:
// 1. A channel is a listening socket named c<pid>.<chid> in the node directory, plus an epoll
//    set over that socket, its accepted connections, the paths attached to it, its timers and
//    its armed descriptors. MsgReceive takes the ready sources of one epoll_wait in turn, one
//    item each, before it waits again, so no source starves the others.
// 2. A connection is one connected socket. MsgSend is one sendmsg and one recvmsg; a reply
//    carries the seq of its request, so a reply that arrives after an interrupted MsgSend is
//    recognised and dropped.
// 3. A receive id is a server connection slot (low 12 bits) and the generation of the message
//    in that slot (19 bits). Every message takes a new generation, so a receive id answers
//    once and a stale one does not reach a later sender.
// 4. Pulses never block: a pulse that the peer's socket cannot take waits in its outlet, in
//    order, behind earlier ones. Every call into the layer pushes waiting pulses on; MsgReceive
//    and MsgSend also wait for the sockets to take them, and exit flushes them.
// 5. Connections are per process: after fork the child drops its parent's channels and
//    waiting pulses, and reconnects each connection on first use, so that the server sees
//    the child's own process id and the child never reads its parent's replies.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "platform/pf_internal.h"
#include "platform/pf_resmgr.h"

namespace pf {
namespace internal {
namespace {

constexpr int kSlotBits = 12;
constexpr int kMaxSlots = 1 << kSlotBits;  // server connections per process, slot 0 unused
constexpr uint32_t kGenMask = (1u << 19) - 1;
constexpr int kServerWaitMs = 10000;  // longest a server waits on one client's socket
constexpr int kExitFlushMs = 10000;   // longest exit waits for pulses to go out
constexpr int kReadyMax = 64;

struct PendingPulse {
  int8_t code;
  int32_t value;
};

// A socket that sends pulses, with the pulses it could not send yet.
struct Outlet {
  int fd = -1;
  std::deque<PendingPulse> pending;
  int watch_ep = -1;  // epoll set that watches it for room, -1 none
};

struct Conn {
  Outlet out;
  pid_t pid = 0;
  int chid = 0;
  std::string dir;
  uint32_t seq = 0;
  unsigned fork_gen = 0;
};

// One accepted client connection of a channel.
struct ServerConn {
  int fd = -1;
  Channel *ch = nullptr;
  pid_t pid = 0;
  int32_t scoid = 0;
  bool resmgr = false;
  bool opened = false;    // a resource-manager open was accepted
  bool awaiting = false;  // a message waits for its reply
  int io = 0;             // request kind of that message
  uint32_t seq = 0;
  size_t rbytes = 0;
  uint32_t first_gen = 0;
  uint32_t messages = 0;
  struct EventAddress {
    int32_t coid;
    pid_t pid;
    int chid;
  };
  std::vector<EventAddress> events;
};

enum TimeoutMode { kNoTimeout, kTimeoutNow, kTimeoutAt };

struct State {
  std::map<int, std::unique_ptr<Channel>> channels;
  int next_chid = 1;
  std::vector<std::unique_ptr<Conn>> side;        // coid - kSideChannel
  std::map<int, std::unique_ptr<Conn>> fd_conns;  // coid = descriptor
  ServerConn *slots[kMaxSlots] = {};
  uint32_t slot_gen[kMaxSlots] = {};
  int32_t next_scoid = 0;
  std::vector<Outlet *> pending;                       // outlets with waiting pulses
  std::vector<std::unique_ptr<Outlet>> orphans;        // detached, still sending
  std::map<uint64_t, std::unique_ptr<Outlet>> events;  // MsgDeliverEvent targets
  unsigned fork_gen = 0;
  TimeoutMode timeout = kNoTimeout;
  int64_t timeout_at_ns = 0;  // CLOCK_MONOTONIC
  pid_t self = 0;             // this process, once asked; 0 again in a forked child
};

State &S() {
  static State *state = new State;  // lives to the end, past static destructors
  return *state;
}

void CloseFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The monotonic clock in nanoseconds.
int64_t MonoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Pulses ----

void EncodePulse(uint8_t *out, int code, int32_t value, int32_t scoid, size_t cap) {
  if (cap == 0) return;
  uint8_t rec[kPulseSize] = {};
  rec[kPulseCodeOffset] = static_cast<uint8_t>(code);
  PutLE32(rec + kPulseValueOffset, static_cast<uint32_t>(value));
  PutLE32(rec + kPulseScoidOffset, static_cast<uint32_t>(scoid));
  memcpy(out, rec, cap < kPulseSize ? cap : kPulseSize);
}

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

// Queues a pulse behind earlier ones of the outlet, or sends it at once.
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

// Waits until fd is readable, sending waiting pulses as their sockets take them.
// 0, or -1 with EINTR.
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

// Sends every waiting pulse of outlet o, blocking. 0, or -1 with EINTR.
int FlushBlocking(Outlet *o, int64_t deadline_ms) {
  for (;;) {
    Flush(o);
    if (o->pending.empty()) return 0;
    struct pollfd p = {o->fd, POLLOUT, 0};
    int wait = -1;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - MonoNs() / 1000000;
      if (left <= 0) return Fail(ETIMEDOUT);
      wait = static_cast<int>(left);
    }
    if (poll(&p, 1, wait) < 0 && errno == EINTR) return -1;
  }
}

// At exit the pulses still waiting go out, as the kernel would deliver them after the sender
// ended; a receiver that takes none for kExitFlushMs loses them.
void FlushAtExit() {
  int64_t deadline = MonoNs() / 1000000 + kExitFlushMs;
  std::vector<Outlet *> all = S().pending;
  for (auto &o : S().orphans) all.push_back(o.get());
  for (Outlet *o : all) {
    while (!o->pending.empty() && FlushBlocking(o, deadline) != 0 && errno == EINTR) {
    }
  }
}

// ---- Fork ----

void AfterForkChild() {
  State &s = S();
  ++s.fork_gen;
  for (auto &[chid, ch] : s.channels) {
    CloseFd(ch->ep);
    for (Listener &l : ch->listeners) CloseFd(l.fd);
    DropChannelTimers(ch.get());
  }
  s.channels.clear();
  for (ServerConn *&c : s.slots) {
    if (c != nullptr) CloseFd(c->fd);
    delete c;
    c = nullptr;
  }
  for (Outlet *o : s.pending) o->pending.clear(), o->watch_ep = -1;
  s.pending.clear();
  for (auto &o : s.orphans) CloseFd(o->fd);
  s.orphans.clear();
  for (auto &[key, o] : s.events) CloseFd(o->fd);
  s.events.clear();
  s.timeout = kNoTimeout;
  s.self = 0;
}

void EnsureInit() {
  static bool done = false;
  if (done) return;
  done = true;
  pthread_atfork(nullptr, nullptr, AfterForkChild);
  atexit(FlushAtExit);
}

// ---- Connections ----

Conn *FindConn(int coid) {
  State &s = S();
  if (coid >= static_cast<int>(kSideChannel)) {
    size_t i = static_cast<size_t>(coid) - kSideChannel;
    return i < s.side.size() ? s.side[i].get() : nullptr;
  }
  auto it = s.fd_conns.find(coid);
  return it == s.fd_conns.end() ? nullptr : it->second.get();
}

// A connection made before a fork gets a socket of its own in the child. A connection that
// has the number of a descriptor keeps that number.
bool Reconnect(Conn *c, int coid) {
  c->fork_gen = S().fork_gen;
  c->seq = 0;
  int fd = ConnectSocket(c->dir, ChannelSocketName(c->pid, c->chid));
  if (coid < static_cast<int>(kSideChannel)) {
    if (fd >= 0 && dup3(fd, coid, O_CLOEXEC) < 0) CloseFd(fd);
    if (fd >= 0) ::close(fd);
    c->out.fd = fd >= 0 ? coid : -1;
  } else {
    CloseFd(c->out.fd);
    c->out.fd = MoveHigh(fd);
  }
  return c->out.fd >= 0;
}

// The connection coid ready for use: null with EBADF (unknown) or ESRCH (channel gone).
Conn *UsableConn(int coid) {
  Conn *c = FindConn(coid);
  if (c == nullptr) return errno = EBADF, nullptr;
  if (c->fork_gen != S().fork_gen && !Reconnect(c, coid)) return errno = ESRCH, nullptr;
  if (c->out.fd < 0) return errno = ESRCH, nullptr;
  return c;
}

// ---- Server connections ----

ServerConn *SlotOf(int rcvid, uint32_t *gen) {
  if (rcvid <= 0) return nullptr;
  unsigned slot = static_cast<unsigned>(rcvid) & (kMaxSlots - 1);
  *gen = static_cast<unsigned>(rcvid) >> kSlotBits;
  return S().slots[slot];
}

int SlotIndex(int rcvid) {
  return rcvid & (kMaxSlots - 1);
}

uint32_t BumpGen(int slot) {
  uint32_t &g = S().slot_gen[slot];
  g = (g + 1) & kGenMask;
  if (g == 0) g = 1;
  return g;
}

int MessageId(int slot, uint32_t gen) {
  return static_cast<int>(gen << kSlotBits | static_cast<uint32_t>(slot));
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

void CloseServerConn(int slot) {
  ServerConn *c = S().slots[slot];
  if (c == nullptr) return;
  UnwatchFd(c->ch, c->fd);
  CloseFd(c->fd);
  delete c;
  S().slots[slot] = nullptr;
  BumpGen(slot);
}

int FreeSlot() {
  static int hint = 0;
  for (int i = 0; i < kMaxSlots - 1; ++i) {
    hint = hint % (kMaxSlots - 1) + 1;
    if (S().slots[hint] == nullptr) return hint;
  }
  return 0;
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
    fd = MoveHigh(fd);
    struct ucred cred;
    socklen_t len = sizeof cred;
    int slot = FreeSlot();
    if (slot == 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);  // the client sees its channel gone
      continue;
    }
    auto *c = new ServerConn;
    c->fd = fd;
    c->ch = ch;
    c->pid = cred.pid;
    State &s = S();
    s.next_scoid = s.next_scoid == INT32_MAX ? 1 : s.next_scoid + 1;
    c->scoid = s.next_scoid;
    c->resmgr = resmgr;
    c->first_gen = BumpGen(slot);
    s.slots[slot] = c;
    WatchFd(ch, fd, EPOLLIN, MakeTag(kTagConn, static_cast<uint32_t>(c->scoid), slot));
  }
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

constexpr int kNothing = -2;  // the source had nothing to deliver

// The client of slot went away. A resource-manager client that had opened is told to the
// server as a close request; its receive id is already stale.
int Hangup(int slot, MsgInfo *info) {
  ServerConn *c = S().slots[slot];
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

int ReadConn(Channel *ch, int slot, uint32_t serial, void *msg, size_t bytes, MsgInfo *info) {
  ServerConn *c = S().slots[slot];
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

// Lets the channel's wait also see room on sockets whose pulses wait.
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

// A connection that sent a pulse likely has more: it goes to the back of the ready list, so
// that a stream of pulses costs no epoll_wait each, and the other ready sources keep their turn.
// After kReadyMax such turns the channel waits again, so that sources that became ready
// meanwhile are seen.
void Again(Channel *ch, const epoll_event &ev) {
  constexpr int kCap = sizeof ch->ready / sizeof ch->ready[0];
  if (++ch->again > kReadyMax) return;
  if (ch->nready == kCap) {
    std::copy(ch->ready + ch->next, ch->ready + ch->nready, ch->ready);
    ch->nready -= ch->next;
    ch->next = 0;
  }
  if (ch->nready < kCap) ch->ready[ch->nready++] = ev;
}

// The epoll timeout for the receive timeout that is set: -1 none, else milliseconds.
int ReceiveWaitMs(TimeoutMode mode, int64_t at_ns) {
  if (mode == kNoTimeout) return -1;
  if (mode == kTimeoutNow) return 0;
  int64_t left = at_ns - MonoNs();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// Every call into the layer first sends the pulses that wait, as far as sockets take them.
void Enter() {
  EnsureInit();
  if (!S().pending.empty() || !S().orphans.empty()) FlushAll();
}

void UnlinkAtExit() {
  for (auto &[chid, ch] : S().channels) {
    for (const Listener &l : ch->listeners) UnlinkSocket(ch.get(), l.name);
  }
}

}  // namespace

pid_t SelfPid() {
  State &s = S();
  if (s.self == 0) {
    EnsureInit();  // the fork handler forgets it in the child
    s.self = getpid();
  }
  return s.self;
}

Channel *FindChannel(int chid) {
  auto it = S().channels.find(chid);
  return it == S().channels.end() ? nullptr : it->second.get();
}

const std::map<int, std::unique_ptr<Channel>> &ChannelTable() {
  return S().channels;
}

Channel *ChannelOfConnection(int coid) {
  Conn *c = FindConn(coid);
  if (c == nullptr) return errno = EBADF, nullptr;
  if (c->pid != SelfPid()) return errno = ENOTSUP, nullptr;
  Channel *ch = FindChannel(c->chid);
  if (ch == nullptr) errno = ESRCH;
  return ch;
}

bool ConnectionAddress(int coid, pid_t *pid, int *chid) {
  Conn *c = FindConn(coid);
  if (c == nullptr) return errno = EBADF, false;
  *pid = c->pid;
  *chid = c->chid;
  return true;
}

bool IsDescriptorConnection(int fd) {
  return fd >= 0 && fd < static_cast<int>(kSideChannel) && FindConn(fd) != nullptr;
}

int WatchFd(Channel *ch, int fd, uint32_t events, uint64_t tag) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = tag;
  if (epoll_ctl(ch->ep, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  if (errno != EEXIST) return -1;
  return epoll_ctl(ch->ep, EPOLL_CTL_MOD, fd, &ev);
}

void UnwatchFd(Channel *ch, int fd) {
  epoll_ctl(ch->ep, EPOLL_CTL_DEL, fd, nullptr);
}

void UnlinkSocket(const Channel *ch, const std::string &name) {
  unlink((ch->dir + "/" + name).c_str());
}

int Transact(int fd, uint32_t *seq, Frame &req, const void *data, size_t n, void *rmsg,
             size_t rbytes, Frame *reply, size_t *stored) {
  Enter();
  req.seq = ++*seq;
  if (SendMessage(fd, req, data, n, -1) != 0) return -1;
  for (;;) {
    if (!S().pending.empty() && WaitReadableFlushing(fd) != 0) return -1;
    Frame f;
    ssize_t r = ReceiveFrame(fd, &f, rmsg, rbytes, 0);
    if (r < 0 && errno == EINTR) return -1;
    if (r < static_cast<ssize_t>(kFrameSize)) return Fail(ESRCH);
    size_t sent = static_cast<size_t>(r) - kFrameSize;
    size_t got = sent < rbytes ? sent : rbytes;
    if (f.kind != kFrameReply || f.seq != req.seq) continue;  // late reply, or its pieces
    if (sent < f.total &&
        ReceivePieces(fd, f, static_cast<uint8_t *>(rmsg), rbytes, &got, &sent, -1) != 0) {
      return Fail(ESRCH);
    }
    *reply = f;
    *stored = got;
    return 0;
  }
}

}  // namespace internal

using namespace internal;

int ChannelCreate(unsigned flags) {
  (void)flags;
  Enter();
  std::string dir;
  if (!CurrentNodeDir(&dir)) return -1;
  State &s = S();
  int chid = s.next_chid++;
  std::string name = ChannelSocketName(getpid(), chid);
  int fd = ListenSocket(dir, name);
  if (fd < 0) return -1;
  auto ch = std::make_unique<Channel>();
  ch->chid = chid;
  ch->dir = dir;
  ch->ep = MoveHigh(epoll_create1(EPOLL_CLOEXEC));
  ch->listeners.push_back({fd, false, "", name});
  if (ch->ep < 0 || WatchFd(ch.get(), fd, EPOLLIN, MakeTag(kTagListen, 0, fd)) != 0) {
    int err = errno;
    UnlinkSocket(ch.get(), name);
    ::close(fd);
    CloseFd(ch->ep);
    return Fail(err);
  }
  static bool unlink_registered = false;
  if (!unlink_registered) {
    unlink_registered = true;
    atexit(UnlinkAtExit);
  }
  s.channels[chid] = std::move(ch);
  return chid;
}

int ChannelDestroy(int chid) {
  Enter();
  Channel *ch = FindChannel(chid);
  if (ch == nullptr) return Fail(EINVAL);
  State &s = S();
  for (int i = 1; i < kMaxSlots; ++i) {
    if (s.slots[i] != nullptr && s.slots[i]->ch == ch) CloseServerConn(i);
  }
  for (Listener &l : ch->listeners) {
    UnlinkSocket(ch, l.name);
    CloseFd(l.fd);
  }
  DropChannelTimers(ch);
  for (Outlet *o : s.pending) {
    if (o->watch_ep == ch->ep) o->watch_ep = -1;
  }
  CloseFd(ch->ep);
  s.channels.erase(chid);
  return 0;
}

int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags) {
  (void)flags;
  Enter();
  if (nd != kLocalNode) return Fail(ENOTSUP);
  if (pid < 0) return Fail(EINVAL);
  if (chid <= 0) return Fail(ESRCH);
  if (pid == 0) pid = getpid();
  std::string dir;
  if (!CurrentNodeDir(&dir)) return -1;
  int fd = ConnectSocket(dir, ChannelSocketName(pid, chid));
  if (fd < 0) return Fail(errno == ENOENT || errno == ECONNREFUSED ? ESRCH : errno);
  auto c = std::make_unique<Conn>();
  c->out.fd = fd;
  c->pid = pid;
  c->chid = chid;
  c->dir = dir;
  State &s = S();
  c->fork_gen = s.fork_gen;
  if ((index & kSideChannel) == 0) {
    s.fd_conns[fd] = std::move(c);  // replaces a connection whose socket a fork lost
    return fd;
  }
  c->out.fd = MoveHigh(fd);
  size_t i = 0;
  while (i < s.side.size() && s.side[i] != nullptr) ++i;
  if (i == s.side.size()) s.side.emplace_back();
  s.side[i] = std::move(c);
  return static_cast<int>(kSideChannel + i);
}

int ConnectDetach(int coid) {
  Enter();
  Conn *c = FindConn(coid);
  if (c == nullptr) return Fail(EINVAL);
  State &s = S();
  if (!c->out.pending.empty()) {
    // The pulses already sent stay sent: they go out from an orphan outlet.
    ForgetPending(&c->out);
    auto o = std::make_unique<Outlet>();
    o->fd = coid < static_cast<int>(kSideChannel) ? fcntl(c->out.fd, F_DUPFD_CLOEXEC, 0)
                                                  : std::exchange(c->out.fd, -1);
    o->pending = std::move(c->out.pending);
    if (o->fd >= 0) {
      s.pending.push_back(o.get());
      s.orphans.push_back(std::move(o));
    }
  }
  ForgetPending(&c->out);
  CloseFd(c->out.fd);
  if (coid >= static_cast<int>(kSideChannel)) {
    s.side[static_cast<size_t>(coid) - kSideChannel].reset();
  } else {
    s.fd_conns.erase(coid);
  }
  return 0;
}

long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes) {
  EnsureInit();
  Conn *c = UsableConn(coid);
  if (c == nullptr) return -1;
  // A message goes out behind the pulses sent before it on the same connection.
  if (!c->out.pending.empty() && FlushBlocking(&c->out, -1) != 0) return -1;
  Frame f;
  f.kind = kFrameMsg;
  f.arg1 = rbytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rbytes);
  Frame reply;
  size_t stored = 0;
  if (Transact(c->out.fd, &c->seq, f, smsg, sbytes, rmsg, rbytes, &reply, &stored) != 0) {
    return -1;
  }
  if (reply.arg1 != 0) return Fail(static_cast<int>(reply.arg1));
  return static_cast<long>(reply.arg2);
}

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

int MsgSendPulse(int coid, int priority, int code, int value) {
  (void)priority;
  Enter();
  if (code < INT8_MIN || code > INT8_MAX) return Fail(EINVAL);
  Conn *c = UsableConn(coid);
  if (c == nullptr) return -1;
  return SendPulse(&c->out, code, value);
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
  const int absolute = kTimerAbstime | TIMER_ABSTIME;
  if ((flags & ~(kTimeoutReceive | absolute)) != 0) return Fail(EINVAL);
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
  if (flags & absolute) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    rel -= int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  s.timeout = kTimeoutAt;
  s.timeout_at_ns = MonoNs() + (rel > 0 ? rel : 0);
  return 0;
}

}  // namespace pf
