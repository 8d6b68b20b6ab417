// The client side of messages: connections (ConnectAttach / ConnectDetach), reconnecting after
// fork, MsgSend and MsgSendPulse, and the request-and-reply exchange that the resource
// managers' client calls share.
//
// Notes on the design:
// 1. A connection is one connected socket. MsgSend is one sendmsg and one recvmsg; a reply
//    carries the seq of its request, so a reply that arrives after an interrupted MsgSend is
//    recognised and dropped.
// 2. A client waits for a reply awake for a short while (kReplyPollNs) before it sleeps: a reply
//    that finds its client awake costs the server no wake-up of a sleeping process, on this
//    kind of machine the largest part of a short round trip's CPU time. Where polling does not
//    pay (the reply came later, or the process may run on one CPU only, where it would keep the
//    server from running), the client waits asleep. While polling it yields the CPU now and
//    then to whoever waits for it (a server woken onto the client's CPU), first at once; a
//    yield that took long means the CPU is contended, and the connection waits asleep for a
//    while.
// 3. Connections are per process: a forked child reconnects each connection on first use, so
//    that the server sees the child's own process id and the child never reads its parent's
//    replies.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/pf_msg_state.h"

namespace pf {
namespace internal {
namespace {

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

// The server of a side-channel connection is gone, or refused it: its socket is closed at
// once, so that a program that attaches anew leaks nothing; the id stays until
// ConnectDetach, and every use fails with ESRCH. A descriptor connection keeps its number,
// which the program owns.
void PeerLost(Conn *c, int coid) {
  if (coid < static_cast<int>(kSideChannel)) return;
  int err = errno;
  ForgetPending(&c->out);
  c->out.pending.clear();
  CloseFd(c->out.fd);
  errno = err;
}

// The connection coid ready for use: null with EBADF (unknown) or ESRCH (channel gone).
Conn *UsableConn(int coid) {
  Conn *c = FindConn(coid);
  if (c == nullptr) return errno = EBADF, nullptr;
  if (c->fork_gen != S().fork_gen && !Reconnect(c, coid)) return errno = ESRCH, nullptr;
  if (c->out.fd < 0) return errno = ESRCH, nullptr;
  return c;
}

}  // namespace

Conn *FindConn(int coid) {
  State &s = S();
  if (coid >= static_cast<int>(kSideChannel)) {
    size_t i = static_cast<size_t>(coid) - kSideChannel;
    return i < s.side.size() ? s.side[i].get() : nullptr;
  }
  auto it = s.fd_conns.find(coid);
  return it == s.fd_conns.end() ? nullptr : it->second.get();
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

namespace {

constexpr uint32_t kTurnsPerYield = 8;  // turns of a poll between two yields of the CPU
constexpr int kPausesPerTurn = 16;      // about half a microsecond

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool OtherCpus() {
  State &s = S();
  if (s.cpus == 0) {
    cpu_set_t set;
    s.cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  return s.cpus > 1;
}

bool YieldWhilePolling(int64_t now_ns, uint32_t turn) {
  // The first turn and every few after it yield the CPU (to a peer woken onto this one); the
  // others only pause it briefly, as a yield is a pass through the scheduler, which would make
  // the poller late to see what it waits for.
  if (turn % kTurnsPerYield != 0) {
    for (int i = 0; i < kPausesPerTurn; ++i) CpuPause();
    return true;
  }
  sched_yield();
  const int64_t after = MonoNs();
  if (after - now_ns <= kContendedNs) return true;
  S().contended_ns = after;
  return false;
}

bool Contended() {
  const int64_t at = S().contended_ns;
  return at != 0 && MonoNs() - at <= kContendedMemoryNs;
}

namespace {

constexpr int64_t kReplyPollNs = 500000;  // longest a client polls for its reply (note 2)

}  // namespace

int SendRequest(int fd, uint32_t *seq, Frame &req, const void *data, size_t n) {
  Enter();
  req.seq = ++*seq;
  if (SendMessage(fd, req, data, n, -1) != 0) {
    // A server that refused the connection said why before it closed.
    Frame f;
    if (errno == ESRCH && ReceiveFrame(fd, &f, nullptr, 0, MSG_DONTWAIT) >= 0 &&
        f.kind == kFrameRefuse) {
      errno = f.arg1 != 0 ? static_cast<int>(f.arg1) : EAGAIN;
    }
    return -1;
  }
  return 0;
}

int AwaitReply(int fd, uint32_t seq, int64_t sent_ns, ReplyWait *wait, void *rmsg, size_t rbytes,
               Frame *reply, size_t *stored) {
  Enter();
  // Polling until poll_until (monotonic ns), then asleep (note 2).
  bool skipped = false;
  if (wait != nullptr && wait->skip > 0) {
    --wait->skip;
    skipped = true;
  }
  const bool polling = wait != nullptr && wait->poll && !skipped && OtherCpus();
  int64_t poll_until = polling ? sent_ns + kReplyPollNs : -1;
  uint32_t turn = 0;
  const int caller_errno = errno;  // an empty poll leaves the caller's errno as it was
  for (;;) {
    if (!S().pending.empty() && WaitReadableFlushing(fd) != 0) continue;  // EINTR
    Frame f;
    ssize_t r = -1;
    if (poll_until >= 0) {
      r = ReceiveFrame(fd, &f, rmsg, rbytes, MSG_DONTWAIT);
      if (r < 0 && errno == EAGAIN) {
        errno = caller_errno;
        const int64_t now = MonoNs();
        if (now < poll_until) {
          // The CPU goes to whoever waits for it (the server itself, woken onto this CPU).
          if (YieldWhilePolling(now, turn++)) continue;
          wait->skip = kContendedSkip;
        }
        poll_until = -1;
      }
    }
    if (poll_until < 0) r = ReceiveFrame(fd, &f, rmsg, rbytes, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < static_cast<ssize_t>(kFrameSize)) return Fail(ESRCH);
    if (f.kind == kFrameRefuse) return Fail(f.arg1 != 0 ? static_cast<int>(f.arg1) : EAGAIN);
    size_t sent = static_cast<size_t>(r) - kFrameSize;
    size_t got = sent < rbytes ? sent : rbytes;
    if (f.kind != kFrameReply || f.seq != seq) continue;  // late reply, or its pieces
    if (sent < f.total &&
        ReceivePieces(fd, f, static_cast<uint8_t *>(rmsg), rbytes, &got, &sent, -1) != 0) {
      return Fail(ESRCH);
    }
    if (wait != nullptr) {
      wait->poll = MonoNs() - sent_ns <= kReplyPollNs;
      if (wait->poll && !polling && !skipped) S().cpus = 0;
    }
    *reply = f;
    *stored = got;
    return 0;
  }
}

int Transact(int fd, uint32_t *seq, ReplyWait *wait, Frame &req, const void *data, size_t n,
             void *rmsg, size_t rbytes, Frame *reply, size_t *stored) {
  // Once the message is out, a signal does not end the wait: the server may be acting on it,
  // and a caller that sent it again would have it acted on twice.
  if (SendRequest(fd, seq, req, data, n) != 0) return -1;
  const int64_t sent_ns = wait != nullptr ? MonoNs() : 0;
  return AwaitReply(fd, req.seq, sent_ns, wait, rmsg, rbytes, reply, stored);
}

}  // namespace internal

using namespace internal;

namespace {

// A channel of this process without a socket (a guest's of a shared node) is reached through a
// socket pair whose other end the channel takes as a client connection. The descriptor, -1 with
// errno, or -2 when the channel has a socket to connect to.
int SelfConnect(pid_t pid, int chid) {
  if (pid != getpid()) return -2;
  Channel *ch = FindChannel(chid);
  if (ch == nullptr || !ch->listeners.empty()) return -2;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  if (!AdoptConnection(ch, pair[1], false)) {
    ::close(pair[0]);
    errno = EAGAIN;
    return -1;
  }
  return pair[0];
}

}  // namespace

int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags) {
  (void)flags;
  Enter();
  if (nd != kLocalNode) return Fail(ENOTSUP);
  if (pid < 0) return Fail(EINVAL);
  if (chid <= 0) return Fail(ESRCH);
  if (pid == 0) pid = getpid();
  std::string dir;
  if (!CurrentNodeDir(&dir)) return -1;
  int fd = SelfConnect(pid, chid);
  if (fd == -2) fd = ConnectSocket(dir, ChannelSocketName(pid, chid));
  if (fd < 0) return Fail(errno == ENOENT || errno == ECONNREFUSED ? ESRCH : errno);
  if (!ListenerIs(fd, pid)) {  // a socket under the name, but not that process's channel
    ::close(fd);
    return Fail(ESRCH);
  }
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
  if (Transact(c->out.fd, &c->seq, &c->wait, f, smsg, sbytes, rmsg, rbytes, &reply, &stored) != 0) {
    if (errno == ESRCH || errno == EAGAIN) PeerLost(c, coid);  // gone, or refused
    return -1;
  }
  if (reply.arg1 != 0) return Fail(static_cast<int>(reply.arg1));
  return static_cast<long>(reply.arg2);
}

int MsgSendPulse(int coid, int priority, int code, int value) {
  (void)priority;
  Enter();
  if (code < INT8_MIN || code > INT8_MAX) return Fail(EINVAL);
  Conn *c = UsableConn(coid);
  if (c == nullptr) return -1;
  if (SendPulse(&c->out, code, value) == 0) return 0;
  PeerLost(c, coid);
  return -1;
}

}  // namespace pf
