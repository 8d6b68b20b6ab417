// Channels over AF_UNIX SOCK_SEQPACKET sockets, and the process-wide state that the message
// modules share: its start, and what a forked child keeps of it. The client side is in
// pf_client.cc, the server side in pf_server.cc, pulses in pf_pulse.cc.
//
// Notes on the design:
// 1. A channel is a listening socket named c<pid>.<chid> in the node directory, plus an epoll
//    set over that socket, its accepted connections, the paths attached to it, its timers and
//    its armed descriptors.
// 2. Connections are per process: after fork the child drops its parent's channels, server
//    connections and waiting pulses; its connections reconnect on first use (pf_client.cc).
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/pf_msg_state.h"
#include "platform/pf_share.h"

namespace pf {
namespace internal {
namespace {

void AfterForkChild() {
  State &s = S();
  ++s.fork_gen;
  s.cpus = 0;  // the child may run elsewhere: it asks for itself
  for (auto &[chid, ch] : s.channels) {
    CloseFd(ch->ep);
    for (Listener &l : ch->listeners) CloseFd(l.fd);
    DropChannelTimers(ch.get());
  }
  s.channels.clear();
  for (std::unique_ptr<ServerConn> &c : s.slots) {
    if (c != nullptr) CloseFd(c->fd);
    c.reset();
  }
  s.open_conns = 0;
  for (Outlet *o : s.pending) o->pending.clear(), o->watch_ep = -1;
  s.pending.clear();
  for (auto &o : s.orphans) CloseFd(o->fd);
  s.orphans.clear();
  for (auto &[key, o] : s.events) CloseFd(o->fd);
  s.events.clear();
  s.timeout = kNoTimeout;
  s.self = 0;
}

void UnlinkAtExit() {
  for (auto &[chid, ch] : S().channels) {
    for (const Listener &l : ch->listeners) UnlinkSocket(ch.get(), l.name);
  }
}

}  // namespace

State &S() {
  static State *state = new State;  // lives to the end, past static destructors
  return *state;
}

void CloseFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void EnsureInit() {
  static bool done = false;
  if (done) return;
  done = true;
  FileLimit();  // raised at the start, before the layer's descriptors are placed
  pthread_atfork(nullptr, nullptr, AfterForkChild);
  atexit(FlushAtExit);
}

void Enter() {
  EnsureInit();
  if (!S().pending.empty() || !S().orphans.empty()) FlushAll();
}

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
  // A guest of another user's node may not write into its directory: its channel has no
  // socket, so nobody reaches it; it sends and gets its replies over its own connections.
  const bool guest = NodeIsGuest();
  int fd = guest ? -1 : ListenSocket(dir, name);
  if (fd < 0 && !guest) return -1;
  auto ch = std::make_unique<Channel>();
  ch->chid = chid;
  ch->dir = dir;
  ch->ep = MoveHigh(epoll_create1(EPOLL_CLOEXEC));
  if (!guest) ch->listeners.push_back({fd, false, "", name});
  if (ch->ep < 0 || (!guest && WatchFd(ch.get(), fd, EPOLLIN, MakeTag(kTagListen, 0, fd)) != 0)) {
    int err = errno;
    if (!guest) {
      UnlinkSocket(ch.get(), name);
      ::close(fd);
    }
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

}  // namespace pf
