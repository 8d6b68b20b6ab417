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
// 4. A receive whose last message came within kReceivePollNs of the wait's start polls the
//    channel for that long (pausing the CPU between polls, and now and then yielding it) before
//    it sleeps: a message that finds its server awake costs the sender no wake-up of a sleeping
//    process and the server no sleep, on this kind of machine most of the CPU time of a message
//    that takes little work, as a client's stream of writes does. A server whose messages come
//    further apart, or that may run on one CPU only, sleeps at once; so does one whose polls
//    found the CPU contended.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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

// Keeps the address of the channel behind an event the client handed over: only a channel of
// the client's own process (its pid as the kernel reported it), so that a client cannot have
// events sent to another process.
void KeepEventAddress(ServerConn *c, const Frame &f) {
  ServerConn::EventAddress a = {static_cast<int32_t>(f.arg2), static_cast<pid_t>(f.arg4),
                                static_cast<int>(f.arg5)};
  if (a.pid != c->pid) return;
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

constexpr int64_t kReceivePollNs = 50000;  // longest a receive polls first (note 4)
constexpr uint32_t kAskCpusEvery = 64;     // quick messages that found a receive asleep

// Sleeps until the channel's sources are ready: to the nanosecond of a receive timeout where
// the kernel can (a timeout shorter than a millisecond, as a server that gathers work sets, is
// not rounded up to one), else in milliseconds. `mask`: the signal mask while it waits (null:
// the thread's own).
int SleepReady(Channel *ch, TimeoutMode mode, int64_t at_ns, const sigset_t *mask) {
  static bool fine = true;  // the kernel has epoll_pwait2
  if (mode == kTimeoutAt && fine) {
    const int64_t left = std::max<int64_t>(at_ns - MonoNs(), 0);
    const struct timespec ts = {static_cast<time_t>(left / 1000000000),
                                static_cast<long>(left % 1000000000)};
    const int n = epoll_pwait2(ch->ep, ch->ready, kReadyMax, &ts, mask);
    if (n >= 0 || errno != ENOSYS) return n;
    fine = false;
  }
  return epoll_pwait(ch->ep, ch->ready, kReadyMax, ReceiveWaitMs(mode, at_ns), mask);
}

// Polls the channel's sources until until_ns, with YieldWhilePolling between polls. Signals stay
// blocked between the polls and come in during them, so a signal interrupts the receive as it
// would a sleeping one. Returns what a wait returns, or kNothing when nothing came.
int PollReady(Channel *ch, int64_t now, int64_t until_ns, const sigset_t *mask) {
  for (uint32_t turn = 0;; ++turn) {
    const int n = epoll_pwait(ch->ep, ch->ready, kReadyMax, 0, mask);
    if (n != 0) return n;  // ready, or EINTR
    if (now >= until_ns) return kNothing;
    if (!YieldWhilePolling(now, turn)) {
      ch->skip = kContendedSkip;
      return kNothing;
    }
    now = MonoNs();
  }
}

// Waits for the channel's sources, awake for a while first where that pays (note 4).
int WaitReady(Channel *ch, TimeoutMode mode, int64_t at_ns) {
  if (mode == kTimeoutNow) return epoll_wait(ch->ep, ch->ready, kReadyMax, 0);
  const int64_t start = MonoNs();
  bool skipped = false;
  if (ch->skip > 0) {
    --ch->skip;
    skipped = true;
  }
  if (!ch->poll || skipped || !OtherCpus()) {
    const int n = SleepReady(ch, mode, at_ns, nullptr);
    if (n > 0) {
      ch->poll = MonoNs() - start <= kReceivePollNs;
      // Polling would have paid: now and then the CPUs this process may use are asked again,
      // as it may have been let go since it was pinned.
      if (ch->poll && !skipped && ++ch->asked % kAskCpusEvery == 0) S().cpus = 0;
    }
    return n;
  }
  sigset_t all, mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask);
  const int64_t until =
      mode == kTimeoutAt ? std::min(at_ns, start + kReceivePollNs) : start + kReceivePollNs;
  int n = PollReady(ch, start, until, &mask);
  if (n == kNothing) {
    n = mode == kTimeoutAt && MonoNs() >= at_ns ? 0 : SleepReady(ch, mode, at_ns, &mask);
    if (n > 0) ch->poll = false;  // it came later than the poll
  }
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  errno = saved;
  return n;
}

// Encodes a frame with its piece, as it goes on the socket.
std::vector<uint8_t> EncodedFrame(const Frame &f, const uint8_t *data, size_t n) {
  std::vector<uint8_t> v(kFrameSize + n);
  EncodeFrame(f, v.data());
  if (n > 0) memcpy(v.data() + kFrameSize, data, n);
  return v;
}

void WatchConn(ServerConn *c, int slot) {
  uint32_t events = EPOLLIN | (c->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  WatchFd(c->ch, c->fd, events, MakeTag(kTagConn, static_cast<uint32_t>(c->scoid), slot));
}

// Sends the reply frames that wait for room, as far as the socket takes them. -1 when the
// client is gone.
int SendWaiting(ServerConn *c, int slot) {
  while (!c->out.empty()) {
    const std::vector<uint8_t> &v = c->out.front();
    ssize_t r = send(c->fd, v.data(), v.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return 0;
    if (r < 0) return -1;
    c->out.pop_front();
    if (c->out.empty()) WatchConn(c, slot);
  }
  return 0;
}

// Sends a reply (its first frame and its pieces) without ever waiting: what the client's
// socket cannot take now waits in the connection and goes out as room comes. 0, or -1 with
// ESRCH when the client is gone.
int SendReply(ServerConn *c, int slot, Frame &f, const void *data, size_t n) {
  std::vector<uint8_t>().swap(c->body);  // a held message is answered
  f.total = static_cast<uint32_t>(n);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bool queued = !c->out.empty();
  size_t off = 0;
  do {
    size_t piece = n - off < kMaxPiece ? n - off : kMaxPiece;
    int r = queued ? 0 : TrySendFrame(c->fd, f, p + off, piece);
    if (r < 0) return Fail(ESRCH);
    if (r == 0) {
      c->out.push_back(EncodedFrame(f, p + off, piece));
      queued = true;
    }
    off += piece;
    f.kind = kFrameMore;
  } while (off < n);
  if (queued && c->out.size() >= 1) WatchConn(c, slot);
  return 0;
}

// Notes on standard error, at most once per interval, how many connections were refused.
void NoteRefused(const char *why) {
  State &s = S();
  ++s.refused;
  int64_t now = MonoMs();
  if (s.refusal_note_ms >= 0 && now - s.refusal_note_ms < kRefusalNoteMs) return;
  fprintf(stderr, "process %d: %llu client connection(s) refused: %s\n", static_cast<int>(getpid()),
          static_cast<unsigned long long>(s.refused), why);
  s.refused = 0;
  s.refusal_note_ms = now;
}

// The connections a process serves at a time: the slots, and never the descriptors it keeps
// for its own files.
int MaxConnections() {
  struct rlimit lim;
  long files = FileLimit();
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(kMaxSlots * 2)) {
    files = static_cast<long>(lim.rlim_cur);
  }
  long by_files = files - kReservedFds;
  if (by_files >= kMaxSlots - 1) return kMaxSlots - 1;
  return by_files > 0 ? static_cast<int>(by_files) : 0;
}

// Closes the refused connections shut at least kLingerMs ago, or all of them.
void CloseLingering(bool all) {
  State &s = S();
  const int64_t now = MonoMs();
  while (!s.lingering.empty() && (all || now - s.lingering.front().shut_ms >= kLingerMs)) {
    ::close(s.lingering.front().fd);
    s.lingering.pop_front();
  }
}

// Tells a client that it is not served and lets it go: its next call fails with EAGAIN.
// The socket is shut at once and closed a little later (linger), or at once when no
// descriptor is to spare: on some kernels a socket closed while the client's message is on
// its way takes the refusal with it, and the client would take the server for gone.
void Refuse(int fd, const char *why, bool linger) {
  Frame f;
  f.kind = kFrameRefuse;
  f.arg1 = EAGAIN;
  TrySendFrame(fd, f, nullptr, 0);
  shutdown(fd, SHUT_RDWR);
  State &s = S();
  CloseLingering(!linger);
  if (!linger) {
    ::close(fd);
  } else {
    if (s.lingering.size() >= kMaxLingering) {
      ::close(s.lingering.front().fd);
      s.lingering.pop_front();
    }
    s.lingering.push_back({fd, MonoMs()});
  }
  NoteRefused(why);
}

// Accepts when the descriptors have run out, by giving up the spare one for a moment, so
// that the client is told and the listening socket does not stay ready for ever.
void RefuseWithoutDescriptors(int listen_fd) {
  State &s = S();
  CloseLingering(true);
  CloseFd(s.spare_fd);
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) Refuse(fd, "no descriptor left", false);
  s.spare_fd = MoveHigh(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void AcceptAll(Channel *ch, int listen_fd) {
  bool resmgr = false;
  for (const Listener &l : ch->listeners) {
    if (l.fd == listen_fd) resmgr = l.resmgr;
  }
  State &s = S();
  if (s.spare_fd < 0) s.spare_fd = MoveHigh(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE) RefuseWithoutDescriptors(listen_fd);
      return;
    }
    AdoptConnection(ch, fd, resmgr);
  }
}

// Hands the whole message of c (data, its total bytes) to the receiver: a receive id.
int Deliver(Channel *ch, int slot, ServerConn *c, const uint8_t *data, void *msg, size_t bytes,
            MsgInfo *info) {
  const Frame &f = c->first;
  size_t stored = f.total < bytes ? f.total : bytes;
  if (stored > 0) memcpy(msg, data, stored);
  if (stored == f.total) {
    std::vector<uint8_t>().swap(c->body);
  } else if (data != c->body.data()) {
    c->body.assign(data, data + f.total);  // kept for MsgRead until the reply
  }
  c->awaiting = true;
  c->seq = f.seq;
  c->io = IoKind(f.kind);
  c->rbytes = 0;
  FillInfo(info, ch->chid, c->pid, c->scoid, stored, f.total);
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

// A message longer than any server takes: its sender's call fails, the connection goes on.
int RefuseOversize(ServerConn *c, int slot) {
  std::vector<uint8_t>().swap(c->body);
  Frame f;
  f.kind = kFrameReply;
  f.seq = c->first.seq;
  f.arg1 = EMSGSIZE;
  return SendReply(c, slot, f, nullptr, 0);
}

// Takes the frames the connection has now, never waiting for more: a pulse or a whole message
// is delivered, pieces of a longer one are added to it. A client that breaks the protocol
// (a frame out of place, a second request before the answer to its first) is let go.
int ReadConn(Channel *ch, int slot, uint32_t serial, uint32_t events, void *msg, size_t bytes,
             MsgInfo *info) {
  ServerConn *c = S().slots[slot].get();
  if (c == nullptr || c->ch != ch || (static_cast<uint32_t>(c->scoid) & 0xFFFFFF) != serial) {
    return kNothing;
  }
  if ((events & EPOLLOUT) && SendWaiting(c, slot) != 0) return Hangup(slot, info);
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return kNothing;
  std::vector<uint8_t> &scratch = S().scratch;
  if (scratch.size() < kMaxPiece) scratch.resize(kMaxPiece);
  for (;;) {
    uint8_t *dest = scratch.data();
    size_t room = kMaxPiece;
    if (c->assembling && !c->oversize) {
      size_t want = c->first.total - c->got;
      c->body.resize(c->got + (want < kMaxPiece ? want : kMaxPiece));
      dest = c->body.data() + c->got;
      room = c->body.size() - c->got;
    }
    Frame f;
    ssize_t r = ReceiveFrame(c->fd, &f, dest, room, MSG_DONTWAIT);
    size_t piece = r >= static_cast<ssize_t>(kFrameSize) ? static_cast<size_t>(r) - kFrameSize : 0;
    // The body keeps exactly the bytes received (resizing it never moves their content).
    if (c->assembling && !c->oversize) c->body.resize(c->got + (piece < room ? piece : room));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return kNothing;
    if (r < static_cast<ssize_t>(kFrameSize)) return Hangup(slot, info);
    if (piece > room) return Hangup(slot, info);  // no frame carries more than a piece
    if (c->assembling) {
      if (f.kind != kFrameMore || f.seq != c->first.seq || piece > c->first.total - c->got) {
        return Hangup(slot, info);
      }
      c->got += piece;
      if (c->got < c->first.total) continue;
      c->assembling = false;
      if (!c->oversize) return Deliver(ch, slot, c, c->body.data(), msg, bytes, info);
      if (RefuseOversize(c, slot) != 0) return Hangup(slot, info);
      continue;
    }
    if (!Allowed(c, f.kind)) return Hangup(slot, info);
    if (f.kind == kFramePulse) {
      EncodePulse(static_cast<uint8_t *>(msg), f.code, static_cast<int32_t>(f.arg1), c->scoid,
                  bytes);
      FillInfo(info, ch->chid, c->pid, c->scoid, kPulseSize, kPulseSize);
      return 0;
    }
    // One request at a time: the next comes after the answer to the last has gone out.
    if (c->awaiting || !c->out.empty() || piece > f.total) return Hangup(slot, info);
    c->first = f;
    c->got = piece;
    c->oversize = f.total > kMaxMessageBytes;
    if (piece == f.total) return Deliver(ch, slot, c, scratch.data(), msg, bytes, info);
    c->assembling = true;
    if (!c->oversize) c->body.assign(scratch.data(), scratch.data() + piece);
  }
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

// Lets go of the event sockets to the channels of process pid, whose connection closed: no
// event can be delivered to it without one. Pulses still waiting go out first.
void DropEventOutlets(pid_t pid) {
  State &s = S();
  for (auto it = s.events.begin(); it != s.events.end();) {
    if (static_cast<pid_t>(it->first >> 32) != pid) {
      ++it;
      continue;
    }
    if (it->second->pending.empty()) {
      ForgetPending(it->second.get());
      CloseFd(it->second->fd);
    } else {
      s.orphans.push_back(std::move(it->second));
    }
    it = s.events.erase(it);
  }
}

}  // namespace

void FlushRepliesAtExit(int64_t deadline_ms) {
  State &s = S();
  for (int slot = 1; slot < kMaxSlots; ++slot) {
    ServerConn *c = s.slots[slot].get();
    while (c != nullptr && !c->out.empty() && SendWaiting(c, slot) == 0 && !c->out.empty()) {
      int64_t left = deadline_ms - MonoMs();
      if (left <= 0) return;
      struct pollfd p = {c->fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
}

void CloseServerConn(int slot) {
  State &s = S();
  std::unique_ptr<ServerConn> &c = s.slots[slot];
  if (c == nullptr) return;
  UnwatchFd(c->ch, c->fd);
  CloseFd(c->fd);
  DropEventOutlets(c->pid);
  c.reset();
  --s.open_conns;
  BumpGen(slot);
}

bool AdoptConnection(Channel *ch, int fd, bool resmgr) {
  fd = MoveHigh(fd);
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);  // the client sees its channel gone
    return false;
  }
  State &s = S();
  int slot = s.open_conns < MaxConnections() ? FreeSlot() : 0;
  if (slot == 0) {
    Refuse(fd, "as many connections open as this process serves", true);
    return false;
  }
  auto conn = std::make_unique<ServerConn>();
  ServerConn *c = conn.get();
  c->fd = fd;
  c->ch = ch;
  c->pid = cred.pid;
  c->uid = cred.uid;
  c->gid = cred.gid;
  s.next_scoid = s.next_scoid == INT32_MAX ? 1 : s.next_scoid + 1;
  c->scoid = s.next_scoid;
  c->resmgr = resmgr;
  c->first_gen = BumpGen(slot);
  s.slots[slot] = std::move(conn);
  ++s.open_conns;
  WatchConn(c, slot);
  return true;
}

bool MessagesWaiting() {
  for (const auto &[chid, ch] : ChannelTable()) {
    if (!ch->owed.empty()) return true;
    // A fired notification of an armed descriptor is taken from the poll once; every other
    // source is level-triggered and shows in the poll until it is read.
    for (int i = ch->next; i < ch->nready; ++i) {
      if ((ch->ready[i].data.u64 >> 56) == kTagArmed) return true;
    }
    struct pollfd p = {ch->ep, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return true;
  }
  return false;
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
      if (!s.lingering.empty()) CloseLingering(false);
      int n = WaitReady(ch, mode, s.timeout_at_ns);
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
        r = ReadConn(ch, index, gen, ready.events, msg, bytes, info);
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
  if (n > UINT32_MAX) return Fail(EMSGSIZE);
  return SendReply(c, SlotIndex(rcvid), f, msg, n);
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
  return SendReply(c, SlotIndex(rcvid), f, nullptr, 0);
}

long MsgRead(int rcvid, void *msg, size_t bytes, size_t offset) {
  Enter();
  ServerConn *c = AwaitingConn(rcvid);
  if (c == nullptr) return Fail(ESRCH);
  if (c->body.size() <= offset) return 0;
  size_t n = c->body.size() - offset < bytes ? c->body.size() - offset : bytes;
  memcpy(msg, c->body.data() + offset, n);
  return static_cast<long>(n);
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
      if (!ListenerIs(fd, a->pid)) {
        ::close(fd);
        return Fail(ESRCH);
      }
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
