// Resource managers: paths such as /dev/zorvek/.control that a server process owns and that
// clients open, read, write and devctl. Client side: pf::open/read/write/close/devctl, which
// go to libc for every path and descriptor that no server owns. Server side: PathAttach on a
// channel, then MsgReceive / MsgReply / MsgError / MsgDeliverEvent (pf_kernel.h).
//
// Server side, what MsgReceive gives for a request on an attached path (info->io):
//   kIoOpen   msg: the rest of the path below the prefix, NUL-terminated, without leading
//             '/' ("" for the prefix itself); io_flags, io_mode. MsgReply(rcvid, 0, 0, 0)
//             accepts (the client's open returns a descriptor); MsgError refuses.
//   kIoRead   nothing in msg; io_nbytes = bytes wanted. MsgReply(rcvid, n, data, n) makes
//             read return the bytes replied (cut to what was wanted); MsgError fails it.
//   kIoWrite  msg: the data (srcmsglen = its length). MsgReply(rcvid, count, 0, 0) makes
//             write return count; MsgError(rcvid, EAGAIN) fails it with EAGAIN.
//   kIoDevctl msg: the data sent to the device (io_dcmd, io_nbytes = output the client
//             takes). MsgReply(rcvid, status, out, n): devctl returns 0, *info = status and
//             out is copied back when the command reads from the device. MsgError(rcvid, e)
//             makes devctl return e.
//   kIoClose  the client closed the descriptor or ended; msg empty. It takes no reply (its
//             receive id is already stale). The scoid is not seen again.
// info->scoid names the open descriptor for its whole life (the server's per-open state);
// info->pid is the client's verified process id. Keep the rcvid of a devctl that handed over
// an event to MsgDeliverEvent it later, while that descriptor stays open.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace pf {

// Request kinds in MsgInfo::io.
constexpr int kIoNone = 0;  // a plain MsgSend message, or a pulse
constexpr int kIoOpen = 1;
constexpr int kIoRead = 2;
constexpr int kIoWrite = 3;
constexpr int kIoDevctl = 4;
constexpr int kIoClose = 5;

// Device-control command words: direction in the top two bits, data length in bits 16..29,
// class in bits 8..15, command number in bits 0..7.
constexpr uint32_t kDevDirTo = 0x80000000;    // data goes to the device
constexpr uint32_t kDevDirFrom = 0x40000000;  // data comes back from the device
constexpr uint32_t DevctlCommand(uint32_t dir, uint32_t klass, uint32_t number, uint32_t size) {
  return dir | ((size & 0x3FFF) << 16) | ((klass & 0xFF) << 8) | (number & 0xFF);
}

// Attaches an absolute path prefix (not "/") to channel chid of this process: opens of the
// prefix or of paths below it come to that channel. The prefix is owned until PathDetach,
// ChannelDestroy or the end of the process; one left by a dead process is taken over.
// -1 with EBUSY when a live process owns it, EINVAL for a bad prefix or channel,
// ENAMETOOLONG when it is too long.
int PathAttach(int chid, const char *prefix);
// -1 with ENOENT when chid does not own the prefix.
int PathDetach(int chid, const char *prefix);

// ---- Client side ----

// open of a path under an attached prefix (the longest one wins, "." and ".." resolved by
// name) connects to its server, which receives kIoOpen; blocks until it answers. Returns a
// real descriptor (a socket; O_CLOEXEC in flags applies to it), or -1 with the server's
// error number, ENOENT when its server is gone. Any other path goes to libc open unchanged.
int open(const char *path, int flags, mode_t mode = 0);

// On a descriptor from a server: one request, blocking until the answer. When the server is
// gone they fail with EBADF and never hang. Other descriptors go to libc.
ssize_t read(int fd, void *buf, size_t nbytes);
ssize_t write(int fd, const void *buf, size_t nbytes);
// A write in two halves, so that the caller can go on while the server takes it:
// write_start sends the data and returns 0 (or -1 with errno as write fails before the data
// is out; EBUSY when a write begun on fd is not finished); write_finish waits for the answer
// where it has not come yet and returns what write would have returned (-1 with EINVAL when
// no write was begun). Another read, write or devctl on fd in between takes the answer first
// and keeps it for write_finish. On other descriptors, and where a poll of this process
// found the CPUs taken by other work lately while no message waits for its channels,
// write_start makes the whole write: a writer that goes on would then compete with the server
// for a CPU, with nothing of its own to do.
int write_start(int fd, const void *buf, size_t nbytes);
ssize_t write_finish(int fd);
// Closes the descriptor; its server receives kIoClose. Close server descriptors with
// pf::close, not the host's close, so that the layer forgets them. On the descriptor of a
// connection attached without kSideChannel it is ConnectDetach.
int close(int fd);

// Device control on a descriptor from a server. Sends nbytes of data when dcmd has
// kDevDirTo, takes up to nbytes back into data when it has kDevDirFrom; *info (may be null)
// gets the server's status. Returns 0 or an error number (never -1): the server's MsgError
// number, EBADF when the server is gone, ENOTTY for a descriptor no server owns.
// A pulse event at the front of data (notify 4 and a connection of this process at bytes
// 4..7) is made reachable: the layer sends the address of the channel behind that connection
// with the request, so that the server's MsgDeliverEvent finds it.
int devctl(int fd, uint32_t dcmd, void *data, size_t nbytes, int *info);

}  // namespace pf
