// Private to the message modules of the platform layer (pf_msg.cc, pf_pulse.cc, pf_client.cc,
// pf_server.cc): the process-wide state of connections, server connection slots and pulse
// outlets, and the functions the modules call across.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pf_internal.h"
#include "platform/pf_kernel.h"

namespace pf::internal {

// A receive id: the server connection slot in the low kSlotBits, the generation above.
constexpr int kSlotBits = 12;
constexpr int kMaxSlots = 1 << kSlotBits;  // server connections per process, slot 0 unused
constexpr uint32_t kGenMask = (1u << 19) - 1;
// Longest message a server takes: a longer one is read and dropped piece by piece, and its
// sender's MsgSend fails with EMSGSIZE.
constexpr size_t kMaxMessageBytes = 16u << 20;
// Descriptors a server keeps free of client connections, for its own files.
constexpr int kReservedFds = 256;
constexpr int kRefusalNoteMs = 10000;  // at most one note of refused connections per interval
constexpr int kExitFlushMs = 10000;    // longest exit waits for pulses to go out
// A refused connection is shut at once and closed this much later, at most so many at a time.
constexpr int64_t kLingerMs = 100;
constexpr size_t kMaxLingering = 8;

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

// A client connection of this process (ConnectAttach).
struct Conn {
  Outlet out;
  pid_t pid = 0;
  int chid = 0;
  std::string dir;
  uint32_t seq = 0;
  ReplyWait wait;
  unsigned fork_gen = 0;
};

// One accepted client connection of a channel.
struct ServerConn {
  int fd = -1;
  Channel *ch = nullptr;
  pid_t pid = 0;
  uid_t uid = 0;  // the client's verified credentials (SO_PEERCRED at accept)
  gid_t gid = 0;
  int32_t scoid = 0;
  bool resmgr = false;
  bool opened = false;    // a resource-manager open was accepted
  bool awaiting = false;  // a message waits for its reply
  int io = 0;             // request kind of that message
  uint32_t seq = 0;
  size_t rbytes = 0;
  uint32_t first_gen = 0;
  uint32_t messages = 0;
  // A message that arrives in pieces is assembled here as they come, without waiting for
  // them; a message longer than the receiver's buffer stays here until its reply (MsgRead).
  bool assembling = false;
  bool oversize = false;  // longer than kMaxMessageBytes: its pieces are dropped
  Frame first;            // first frame of the message assembled or held
  size_t got = 0;         // payload bytes of it received so far
  std::vector<uint8_t> body;
  // Reply frames (encoded) that the client's socket did not take yet, in order.
  std::deque<std::vector<uint8_t>> out;
  struct EventAddress {
    int32_t coid;
    pid_t pid;
    int chid;
  };
  std::vector<EventAddress> events;
};

// A refused connection, shut and not yet closed.
struct Lingering {
  int fd;
  int64_t shut_ms;  // MonoMs
};

enum TimeoutMode { kNoTimeout, kTimeoutNow, kTimeoutAt };

struct State {
  std::map<int, std::unique_ptr<Channel>> channels;
  int next_chid = 1;
  std::vector<std::unique_ptr<Conn>> side;        // coid - kSideChannel
  std::map<int, std::unique_ptr<Conn>> fd_conns;  // coid = descriptor
  std::unique_ptr<ServerConn> slots[kMaxSlots];
  uint32_t slot_gen[kMaxSlots] = {};
  int32_t next_scoid = 0;
  int open_conns = 0;             // server connections in slots
  int spare_fd = -1;              // given up to accept a connection when descriptors run out
  uint64_t refused = 0;           // connections refused since the last note
  int64_t refusal_note_ms = -1;   // when the last note was written
  std::vector<uint8_t> scratch;   // one frame's payload on its way into a server's buffer
  std::vector<Outlet *> pending;  // outlets with waiting pulses
  std::vector<std::unique_ptr<Outlet>> orphans;        // detached, still sending
  std::map<uint64_t, std::unique_ptr<Outlet>> events;  // MsgDeliverEvent targets
  std::deque<Lingering> lingering;                     // refused connections not closed yet
  unsigned fork_gen = 0;
  TimeoutMode timeout = kNoTimeout;
  int64_t timeout_at_ns = 0;  // CLOCK_MONOTONIC
  pid_t self = 0;             // this process, once asked; 0 again in a forked child
  int cpus = 0;               // CPUs this process may run on, once asked; 0: ask again
  int64_t contended_ns = 0;   // when a poll last found its CPU taken by other work (MonoNs)
};

// The one state of this process; it lives to the end, past static destructors.
State &S();
void CloseFd(int &fd);
// Installs the fork and exit handlers once.
void EnsureInit();
// Every call into the layer first sends the pulses that wait, as far as sockets take them.
void Enter();

// ---- Pulses and outlets (pf_pulse.cc) ----
// Stores a pulse record (cut to cap bytes) at out.
void EncodePulse(uint8_t *out, int code, int32_t value, int32_t scoid, size_t cap);
// Queues a pulse behind earlier ones of the outlet, or sends it at once. -1 with ESRCH when
// the peer is gone.
int SendPulse(Outlet *o, int code, int32_t value);
// Takes outlet o off the list of outlets with waiting pulses, and off its epoll watch.
void ForgetPending(Outlet *o);
void Unwatch(Outlet *o);
// Sends what the outlets' sockets take now.
void FlushAll();
// Waits until fd is readable, sending waiting pulses as their sockets take them.
// 0, or -1 with EINTR.
int WaitReadableFlushing(int fd);
// Sends every waiting pulse of outlet o, blocking until deadline_ms (monotonic, -1 none).
// 0, or -1 with EINTR / ETIMEDOUT.
int FlushBlocking(Outlet *o, int64_t deadline_ms);
// Lets the channel's wait also see room on sockets whose pulses wait.
void WatchOutlets(Channel *ch);
// Sends the waiting pulses of the outlet with descriptor fd that ch's epoll set watched.
void FlushOutletFd(Channel *ch, int fd);
// At exit the replies and pulses still waiting go out.
void FlushAtExit();

// ---- Client connections (pf_client.cc) ----
Conn *FindConn(int coid);

// ---- Server connections (pf_server.cc) ----
// At exit the replies still waiting go out, until deadline_ms (monotonic).
void FlushRepliesAtExit(int64_t deadline_ms);
// Closes the connection in slot and ends its receive ids.
void CloseServerConn(int slot);
// Makes the connected socket fd a client connection of ch, as if accepted on its listener.
// False (fd closed) when no slot is free or the peer's credentials cannot be read.
bool AdoptConnection(Channel *ch, int fd, bool resmgr);

}  // namespace pf::internal
