// Kernel calls of the message-passing platform on Linux: channels, connections, synchronous
// messages, pulses, events, receive timeouts, timers that deliver pulses, descriptor
// notification, node names and priorities. Used by ipc/ and servers/.
//
// One transport carries everything: AF_UNIX SOCK_SEQPACKET sockets in the node directory
// (pf_node.h). The layer is not thread-safe: one thread of a process uses it at a time.
// Results follow the platform: 0 (or an id) on success, -1 with errno on failure, unless a
// call says otherwise. Error numbers are the host's (ESRCH, ETIMEDOUT, ENOTSUP, ...).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace pf {

// ---- Constants as the system's code quotes them ----

// ConnectAttach index flag: the connection id is at or above this value, so it takes no
// file descriptor number.
constexpr unsigned kSideChannel = 0x40000000;
// TimerTimeout flag: time out the next receive-blocked state (MsgReceive).
constexpr int kTimeoutReceive = 0x20;
// Absolute first expiry for timer_settime and TimerTimeout, in the other OS's encoding.
// The host's TIMER_ABSTIME means the same and is accepted as well.
constexpr int kTimerAbstime = static_cast<int>(0x80000000u);
// ionotify actions and conditions.
constexpr int kNotifyActionPoll = 2;     // report ready conditions and disarm
constexpr int kNotifyActionPollArm = 3;  // report ready conditions, else arm
constexpr int kNotifyCondInput = 0x10000000;
constexpr int kNotifyCondOutput = 0x20000000;
// The only node this layer reaches: the local one.
constexpr int kLocalNode = 0;
// The priority getprio reports and pulses carry by default.
constexpr int kDefaultPriority = 10;

// ---- Pulse record: what MsgReceive stores at the front of the buffer for a pulse ----
//   bytes 0..1 type (0), 2..3 subtype (0), 4 code (signed 8 bits), 5..7 zero,
//   8..11 value (32 bits), 12..15 scoid of the connection it came on (0 for timers and
//   descriptor events).
constexpr size_t kPulseSize = 16;
constexpr size_t kPulseCodeOffset = 4;
constexpr size_t kPulseValueOffset = 8;
constexpr size_t kPulseScoidOffset = 12;

// Reads the code / value of a pulse record (buffer of at least kPulseSize bytes).
int PulseCode(const void *pulse);
int32_t PulseValue(const void *pulse);

// ---- Event record ----
// In memory a plain record; on the wire and inside devctl data 16 bytes, little-endian:
//   bytes 0..3 notify (4 = pulse), 4..7 coid, 8..11 value, 12..13 code, 14..15 priority.
constexpr int kSigevNone = 0;   // no notification
constexpr int kSigevPulse = 4;  // deliver a pulse (code, value) to the channel behind coid
constexpr size_t kSigEventSize = 16;

struct SigEvent {
  int32_t notify = kSigevNone;
  int32_t coid = 0;  // a connection of the process that built the event
  int32_t value = 0;
  int16_t code = 0;
  int16_t priority = 0;
};

// A pulse event for connection coid.
SigEvent PulseEvent(int coid, int priority, int code, int32_t value);
void EncodeSigEvent(const SigEvent &event, uint8_t out[kSigEventSize]);
SigEvent DecodeSigEvent(const uint8_t in[kSigEventSize]);

// ---- Message info: what MsgReceive tells about the sender ----
// Identity and lengths come from the kernel (SO_PEERCRED, received byte counts); nothing
// here is taken from the sender's own words. The io_* fields describe a resource-manager
// request (pf_resmgr.h) and are 0 for a plain MsgSend message or a pulse.
struct MsgInfo {
  int32_t nd = 0;         // sender's node as seen from here: always 0 (local)
  int32_t srcnd = 0;      // this node as seen from the sender: 0
  int32_t pid = 0;        // sender's process id as the kernel reports it
  int32_t tid = 0;        // 1 for a sender, 0 for timer and descriptor pulses
  int32_t chid = 0;       // the channel it was received on
  int32_t scoid = 0;      // server-side connection id: unique per client connection for the
                          // life of this process; stable across that connection's messages
  int32_t priority = 0;   // kDefaultPriority
  int32_t msglen = 0;     // bytes stored in the receive buffer
  int32_t srcmsglen = 0;  // bytes the sender sent (more than msglen when cut)
  int32_t io = 0;         // resource-manager request kind (kIo* in pf_resmgr.h), 0 if none
  int32_t io_flags = 0;   // open: the client's open flags (host O_* values)
  int32_t io_mode = 0;    // open: the mode given with O_CREAT
  uint32_t io_dcmd = 0;   // devctl: the command word
  int32_t io_nbytes = 0;  // read: bytes wanted; devctl: bytes of output the client takes
};

// ---- Channels and connections ----

// Creates a channel of this process: a listening socket in the node directory. flags are
// accepted and ignored. Returns the channel id (1, 2, ...) or -1 (errno from the socket
// calls, or the node directory's error). A forked child has none of its parent's channels.
int ChannelCreate(unsigned flags);
// Destroys a channel: its socket goes, senders waiting on it fail with ESRCH, its timers
// and armed descriptors stop. -1 with EINVAL for an unknown channel.
int ChannelDestroy(int chid);

// Attaches a connection to channel chid of process pid (0: this process) on node nd.
// With kSideChannel in index the id is at or above 0x40000000; without it the id is a file
// descriptor number the connection's socket takes. The channel is reached at once, and it is
// checked to belong to process pid as the kernel reports its listener: -1 with ESRCH when it
// does not exist or another process holds its name, ENOTSUP when nd is another node (only the
// local node exists). So a server that attaches to (MsgInfo::pid of a request, a channel id
// the request names) reaches a channel of the requesting process or nothing.
// A forked child reconnects by itself on first use: it never shares its parent's socket.
// When the server of a side-channel connection is found gone (a call fails with ESRCH) or it
// refused the connection, the connection's socket is closed at once; the id stays, failing
// with ESRCH, until ConnectDetach.
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);
// -1 with EINVAL for an unknown connection id.
int ConnectDetach(int coid);

// ---- Messages ----

// The most bytes that a message, a reply or a resource manager's write carries in one piece:
// one system call each way, no assembling on the receiving side.
constexpr size_t kOnePieceBytes = 65536 - 40;

// Sends sbytes of smsg and blocks until the receiver replies. The reply is cut to rbytes.
// Returns the status the receiver passed to MsgReply, or -1 with: ESRCH when the channel is
// gone or its server died while we waited, the number passed to MsgError, EINTR when a
// signal came before the message went out (nothing was sent: sending again is safe),
// EAGAIN when the server refused the connection (it serves as many as it can), EMSGSIZE when
// the message is longer than a server takes (16 MiB), EBADF for an unknown coid. Once the
// message is out, signals do not end the wait, so that a message is acted on at most once.
// Any size arrives whole (messages above kOnePieceBytes travel in pieces, seen as one).
long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes);

// Waits for the next message, pulse, timer expiry or descriptor event of the channel,
// taking the sources in turn. A message gives a receive id > 0 (the sender stays blocked
// until MsgReply/MsgError with it); a pulse gives 0 with the pulse record at the front of
// msg. A message longer than bytes is stored cut (info->msglen < info->srcmsglen) and kept
// whole in the layer until its reply: MsgRead takes the rest. info may be null. -1 with
// ETIMEDOUT after TimerTimeout(kTimeoutReceive), EINTR when a signal interrupted the wait,
// ESRCH for a channel that is not this process's.
// The receive never waits on one client: a message that comes in pieces is assembled as they
// arrive while the other clients are served. A client that sends a second request before the
// answer to its first went out (breaking the one-at-a-time rule of MsgSend), or a frame out
// of place, is disconnected. Pulses that this process could not send yet go out while it
// waits here. A process serves at most 4095 client connections at a time and never so many
// that fewer than 256 descriptors stay free for its own files (the soft limit of open files
// is raised to the hard one when the layer starts); a further client is refused (its calls
// fail with EAGAIN) and a note with the count goes to standard error at most every 10 s.
int MsgReceive(int chid, void *msg, size_t bytes, MsgInfo *info);

// Answers a received message: the sender's MsgSend returns status, with msg cut to the
// sender's reply size. Never blocks: what the sender's socket cannot take now waits in the
// layer and goes out while the process receives. A receive id answers once: a second or
// stale reply, or one to a sender that died, fails with -1 and ESRCH; the receiver goes on.
int MsgReply(int rcvid, long status, const void *msg, size_t bytes);
// Answers with an error: the sender's call fails with -1 and errno = error.
int MsgError(int rcvid, int error);

// Copies up to bytes of the message of rcvid, from offset, into msg: the bytes count, 0 past
// its end. Reaches the whole of a message that MsgReceive cut, until its reply; a message that
// arrived whole is not kept (0). -1 with ESRCH for a receive id that is not waiting.
long MsgRead(int rcvid, void *msg, size_t bytes, size_t offset);

// Sends the replies and pulses of this process that still wait for room, waiting up to 10 s
// for their receivers to take them. exit does this by itself; a process that ends with _exit
// calls it first.
void FlushBeforeExit();

// The verified credentials of a client: what the kernel reported for the process that made the
// connection, when it connected.
struct ClientInfo {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// Fills `info` for the client connection `scoid` (MsgInfo::scoid) of this process's channels.
// 0, or -1 with ESRCH when no such connection is open.
int ConnectClientInfo(int32_t scoid, ClientInfo *info);
// True when the client of `scoid` runs as this process's own user (its effective user id):
// a process of the node's owner, not merely one that may reach the node.
bool ClientIsOwner(int32_t scoid);

// ---- Pulses and events ----

// Sends a pulse (code -128..127, value) to the channel behind coid. Never blocks: a pulse
// the receiver cannot take now waits in this process, in order, and goes out at its next
// call into the layer; exit waits up to 10 s for the receiver to take them. -1 with EBADF for
// an unknown coid, ESRCH when the channel is gone, EINVAL for a code out of range. priority
// is accepted and not used.
int MsgSendPulse(int coid, int priority, int code, int value);

// Delivers event to the client of receive id rcvid. For a pulse event the connection named in
// the event is the one the client handed over in devctl data: the client's layer sent the
// address of the channel behind it with the request, and the pulse goes there, never blocking.
// The receive id may be one already answered, as long as the client's connection is open.
// Events go only to channels of the client's own process: an address naming another process
// is never kept, and the channel reached is checked to be that process's listener.
// kSigevNone does nothing. -1 with ESRCH when the client's connection is closed or its
// channel is gone, EINVAL for an event this client never handed over (or one naming another
// process's channel), ENOTSUP for other kinds. The layer's sockets to a client's channels go
// when that client's connection closes.
int MsgDeliverEvent(int rcvid, const SigEvent *event);

// ---- Timeouts and timers ----

// Sets a timeout for the next blocking state of the calling process. With kTimeoutReceive and
// a null ntime the next MsgReceive fails at once with ETIMEDOUT when nothing waits; with ntime
// it gives up after ntime nanoseconds (absolute CLOCK_REALTIME with kTimerAbstime or
// TIMER_ABSTIME). notify and otime may be null (otime gets 0). -1 with EINVAL for other flags.
int TimerTimeout(clockid_t clock, int flags, const SigEvent *notify, const uint64_t *ntime,
                 uint64_t *otime);

// Creates a timer that delivers event's pulse (kSigevPulse only) to the channel the event's
// connection leads to, which must be a channel of this process (else ENOTSUP). Clocks:
// CLOCK_REALTIME, CLOCK_MONOTONIC. *timerid gets an id >= 1. Never handed to the host's
// timer_create, where notify kind 4 means something else.
int timer_create(clockid_t clock, const SigEvent *event, int *timerid);
// Arms (it_value non-zero) or stops (it_value zero) a timer; it_interval reloads it.
// flags: 0 relative, kTimerAbstime or TIMER_ABSTIME absolute. Each expiry is one pulse.
int timer_settime(int timerid, int flags, const struct itimerspec *value,
                  struct itimerspec *ovalue);
int timer_gettime(int timerid, struct itimerspec *value);
// Stops the timer; pulses of expiries not yet received are dropped. EINVAL for an unknown id.
int timer_delete(int timerid);

// ---- Descriptor notification ----

// For a real descriptor fd. kNotifyActionPollArm: returns the ready conditions of flags
// (kNotifyCondInput / kNotifyCondOutput) when one holds now, else arms event (a pulse event
// whose connection leads to a channel of this process) and returns 0; the armed
// descriptor then delivers the event's pulse once, with its value, to that channel's
// MsgReceive. kNotifyActionPoll: returns the ready conditions and disarms. -1 with EBADF for
// a bad descriptor, EINVAL for another action, ENOTSUP for an event it cannot deliver.
int ionotify(int fd, int action, int flags, const SigEvent *event);

// ---- Node names and priorities ----

// The local node's name is the host name. netmgr_strtond of it (or of "/net/" and it, or of
// the empty text) gives 0 and sets *endstr past it; any other name gives -1 with ENOTSUP.
int netmgr_strtond(const char *nodename, char **endstr);
// Node 0 gives the host name in buf (flags are accepted and ignored); returns its length.
// -1 with ENOTSUP for another node, ERANGE when buf is too small.
int netmgr_ndtostr(unsigned flags, int nd, char *buf, size_t maxbuf);
// The descriptor of local_nd as seen from remote_nd: local_nd when remote_nd is 0, else -1
// with ENOTSUP.
int netmgr_remote_nd(int remote_nd, int local_nd);

// kDefaultPriority for 0 or a live process; -1 with ESRCH for a process that does not exist.
int getprio(pid_t pid);

}  // namespace pf
