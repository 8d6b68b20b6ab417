// Private to the platform layer: the frames on the sockets, the process-wide tables and the
// helpers that the message, notification and resource-manager modules share.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pf_kernel.h"

namespace pf::internal {

// ---- Frames ----
// Every socket message starts with a 40-byte frame header, little-endian:
//   0 kind, 1 code (pulse), 2..3 flags, 4 seq, 8 total (payload bytes of the whole message),
//   12 arg1, 16 arg2 (64 bits), 24 arg3, 28 arg4, 32 arg5, 36 zero.
// A message longer than kMaxPiece travels as one frame and then kFrameMore frames with the
// same seq, each carrying the next piece.
constexpr size_t kFrameSize = 40;
constexpr size_t kMaxPiece = 65536 - kFrameSize;
static_assert(kMaxPiece == kOnePieceBytes);

enum FrameKind : uint8_t {
  kFrameMsg = 1,     // arg1 reply bytes the sender takes
  kFramePulse = 2,   // code, arg1 value
  kFrameReply = 3,   // arg1 error number (0: success), arg2 status
  kFrameMore = 4,    // next piece of the message with this seq
  kFrameOpen = 5,    // payload path rest + NUL, arg1 flags, arg3 mode
  kFrameRead = 6,    // arg1 bytes wanted
  kFrameWrite = 7,   // payload data
  kFrameDevctl = 8,  // payload data in, arg1 dcmd, arg3 output bytes taken,
                     // with kFlagEvent: arg2 event coid, arg4 its pid, arg5 its chid
  kFrameRefuse = 9,  // the server refused the connection: arg1 error number; it closes
};
constexpr uint16_t kFlagEvent = 1;

struct Frame {
  uint8_t kind = 0;
  int8_t code = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t total = 0;
  uint32_t arg1 = 0;
  int64_t arg2 = 0;
  uint32_t arg3 = 0;
  uint32_t arg4 = 0;
  uint32_t arg5 = 0;
};

void EncodeFrame(const Frame &f, uint8_t out[kFrameSize]);
Frame DecodeFrame(const uint8_t in[kFrameSize]);
uint16_t GetLE16(const uint8_t *p);
void PutLE16(uint8_t *p, uint16_t v);
uint32_t GetLE32(const uint8_t *p);
void PutLE32(uint8_t *p, uint32_t v);

// The monotonic clock in nanoseconds and in milliseconds: every deadline of the layer.
int64_t MonoNs();
inline int64_t MonoMs() {
  return MonoNs() / 1000000;
}

// The flags that make a timer's or a timeout's time absolute: ours and the host's.
constexpr int kAbsoluteFlags = kTimerAbstime | TIMER_ABSTIME;

// Sets errno to err and returns -1, the failure of every call of the layer.
inline int Fail(int err) {
  errno = err;
  return -1;
}

// Sends a whole message (f.total is set to n): the first frame and its pieces. Blocks while the
// peer's socket is full; with a deadline (ms >= 0) gives up after it with ETIMEDOUT. EINTR before
// the first frame went out is returned; after it the rest is sent regardless. -1 with ESRCH when
// the peer is gone.
int SendMessage(int fd, Frame &f, const void *data, size_t n, int deadline_ms);

// Sends one frame and its piece (n <= kMaxPiece) without blocking: 1 sent, 0 the socket is
// full, -1 with ESRCH when the peer is gone.
int TrySendFrame(int fd, const Frame &f, const void *data, size_t n);

// Receives the pieces that follow a first frame (first = header of it, got = payload bytes
// of it the kernel reported). Stores up to cap bytes at buf + *stored; *sent counts all
// payload bytes. Waits at most deadline_ms for each piece (-1: no limit). -1 with ESRCH when
// the peer went away, EPROTO on a broken sequence, ETIMEDOUT.
int ReceivePieces(int fd, const Frame &first, uint8_t *buf, size_t cap, size_t *stored,
                  size_t *sent, int deadline_ms);

// Receives one frame and its payload into buf (cap bytes; the rest of the frame is dropped).
// Returns the frame's total length (header included) as the kernel reports it, 0 at end of
// stream, -1 with errno (EAGAIN with MSG_DONTWAIT).
ssize_t ReceiveFrame(int fd, Frame *f, void *buf, size_t cap, int flags);

// What a connection has learnt of its replies: whether the last one came soon enough that the
// client waits for the next one awake (polling its socket for a short while) before it sleeps,
// and whether polling lately gave its CPU to other work for long.
struct ReplyWait {
  bool poll = true;
  uint32_t skip = 0;  // requests left that wait asleep at once: the CPU was contended
};

// Waiting awake (a client for its reply, a server for its next message) before sleeping. A
// yield of the CPU while polling that takes longer than kContendedNs means other work has the
// CPU (a peer's own work for one message takes less; other programs run for a time slice): the
// waiter then waits asleep for its next kContendedSkip waits, as a sleeper gets the CPU back
// sooner than a program that polls.
constexpr int64_t kContendedNs = 200000;
constexpr uint32_t kContendedSkip = 1000;
// Whether this process may run on more than one CPU (polling on one CPU only keeps the peer
// from running). Asked once; S().cpus = 0 makes the next call ask again.
bool OtherCpus();
// One turn between two polls, the turn-th of a wait, begun at now_ns (MonoNs): now and then it
// gives the CPU to whoever waits for it, else it pauses briefly. false when a yield took longer
// than kContendedNs.
bool YieldWhilePolling(int64_t now_ns, uint32_t turn);
// Whether a poll of this process found its CPU contended (a yield that took longer than
// kContendedNs) within the last kContendedMemoryNs.
constexpr int64_t kContendedMemoryNs = 1000000000;
bool Contended();
// Whether a message, pulse or connection waits for a receive on a channel of this process
// (one poll of each channel's sources; nothing is taken). A source that only has room again
// for replies or pulses kept back counts too: the receive has that work to do.
bool MessagesWaiting();

// One request to a server and its reply (the client side of MsgSend and of the resource
// managers): sends req with n bytes of data, waits for the reply with req's seq (discarding
// late replies to earlier requests), stores at most rbytes of reply data in rmsg. `wait` is
// the connection's record of how its replies came (null: always asleep).
// Returns 0 with *reply and *stored, or -1 with errno (ESRCH: peer gone, EINTR).
int Transact(int fd, uint32_t *seq, ReplyWait *wait, Frame &req, const void *data, size_t n,
             void *rmsg, size_t rbytes, Frame *reply, size_t *stored);
// The two halves of Transact, for a request whose reply is taken later: SendRequest gives req
// the next seq and sends it (0, or -1 with errno); AwaitReply waits for the reply with that
// seq, sent at sent_ns (MonoNs), as Transact does.
int SendRequest(int fd, uint32_t *seq, Frame &req, const void *data, size_t n);
int AwaitReply(int fd, uint32_t seq, int64_t sent_ns, ReplyWait *wait, void *rmsg, size_t rbytes,
               Frame *reply, size_t *stored);

// The soft limit of open descriptors, raised to the hard limit on first use (servers hold a
// descriptor per client, and data files must still open).
int FileLimit();

// Moves a descriptor of the layer's own (a channel's sockets, side-channel connections, timers)
// above the numbers a program uses for its own descriptors, so that the layer leaves the low
// numbers free. Returns the new number, or fd itself when it cannot move.
int MoveHigh(int fd);

// ---- Node directory and socket addresses ----
// The node directory of the environment, prepared (mode 0700) on first use of each name.
// Returns false with errno when it cannot be used.
bool CurrentNodeDir(std::string *dir);
// Fills a socket address for name in dir (through /proc/self/fd when the path is too long
// for sun_path). Returns its length, or -1 with ENAMETOOLONG.
int SocketAddress(const std::string &dir, const std::string &name, struct sockaddr_un *addr);
std::string ChannelSocketName(pid_t pid, int chid);
// Connects a new SOCK_SEQPACKET socket (close-on-exec) to name in dir. -1 with errno
// (ECONNREFUSED: a socket nobody listens on; ENOENT: none).
int ConnectSocket(const std::string &dir, const std::string &name);
// Whether the socket fd, connected to a channel, reached one that process pid listens on (as
// the kernel reports the listener), not a socket someone else bound under its name.
bool ListenerIs(int fd, pid_t pid);
// Binds and listens on name in dir; a socket that a dead process left there is replaced.
// -1 with EADDRINUSE when a live process listens there.
int ListenSocket(const std::string &dir, const std::string &name);

// ---- Channels ----
// Epoll tags: kind in the top byte, a generation in bits 32..55, an index below.
enum TagKind : uint64_t {
  kTagListen = 1,  // index: listening fd
  kTagConn = 2,    // index: server connection slot, generation: its serial
  kTagTimer = 3,   // index: timer id
  kTagArmed = 4,   // index: armed descriptor
  kTagOutlet = 5,  // index: fd of an outlet with pulses waiting
};
inline uint64_t MakeTag(uint64_t kind, uint64_t gen, uint64_t index) {
  return kind << 56 | (gen & 0xFFFFFF) << 32 | (index & 0xFFFFFFFF);
}

struct Listener {
  int fd = -1;
  bool resmgr = false;  // an attached path, not the channel's own socket
  std::string prefix;   // for an attached path
  std::string name;     // socket name in dir
};

struct Armed {
  int fd = -1;
  SigEvent event;
};

// A pulse owed to a receiver from a source inside this process (timer expiry).
struct OwedPulse {
  int timer = 0;
  int code = 0;
  int32_t value = 0;
  uint64_t count = 0;  // expiries not yet received
};

// Sources one epoll_wait of a channel reports at most; the ready list holds twice as many, so
// that pulse streams put back behind them (Again in pf_server.cc) find room.
constexpr int kReadyMax = 64;
constexpr int kReadyCap = 2 * kReadyMax;

struct Channel {
  int chid = 0;
  int ep = -1;
  std::string dir;
  std::vector<Listener> listeners;  // [0] is the channel's own socket
  std::vector<Armed> armed;
  std::deque<OwedPulse> owed;
  epoll_event ready[kReadyCap];
  int nready = 0;
  int next = 0;
  int again = 0;  // sources put back since the last epoll_wait
  // Receiving awake (pf_server.cc note 4): whether the next wait polls before it sleeps, and
  // waits left that sleep at once because polling found the CPU contended.
  bool poll = false;
  uint32_t skip = 0;
  uint32_t asked = 0;  // quick messages that found it asleep, for asking the CPUs again
};

// The channel chid of this process, or null.
Channel *FindChannel(int chid);
// getpid(), asked once per process: a forked child asks again.
pid_t SelfPid();
// Every channel of this process, by id.
const std::map<int, std::unique_ptr<Channel>> &ChannelTable();
// The channel of this process that connection coid leads to, or null (errno EBADF for an
// unknown coid, ENOTSUP for a channel of another process).
Channel *ChannelOfConnection(int coid);
int WatchFd(Channel *ch, int fd, uint32_t events, uint64_t tag);  // add or modify
void UnwatchFd(Channel *ch, int fd);
// Removes the socket name of channel ch (its own or an attached path's) from the node directory.
void UnlinkSocket(const Channel *ch, const std::string &name);

// Connection coid's target address. false with EBADF for an unknown coid.
bool ConnectionAddress(int coid, pid_t *pid, int *chid);
// Whether fd is the descriptor of a connection attached without kSideChannel.
bool IsDescriptorConnection(int fd);

// Ends the timers owned by a channel that goes away (pf_notify.cc).
void DropChannelTimers(Channel *ch);
// Takes one expiry of timer id into the channel's owed pulses: false when it had none.
bool TakeTimerExpiry(Channel *ch, int timer);

// Resource-manager descriptors of this process (pf_resmgr.cc).
void RegisterServerFd(int fd);

}  // namespace pf::internal
