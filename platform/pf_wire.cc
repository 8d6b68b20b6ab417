// Frames on the sockets, sending and receiving whole messages in pieces, and the sockets of
// the node directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>

#include "platform/pf_internal.h"
#include "platform/pf_node.h"
#include "platform/pf_share.h"

namespace pf::internal {
namespace {

// A peer that went away shows as one of these; the layer reports them all as ESRCH.
bool PeerGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

// Milliseconds left until deadline (absolute, MonoMs), or -1 for none.
int LeftMs(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - MonoMs();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd has events or the deadline passes. 0, or -1 with ETIMEDOUT / EINTR.
int WaitFd(int fd, short events, int64_t deadline) {
  struct pollfd p = {fd, events, 0};
  int r = poll(&p, 1, LeftMs(deadline));
  if (r > 0) return 0;
  if (r == 0) errno = ETIMEDOUT;
  return -1;
}

// Sends one frame with its piece. Retries EINTR when retry_intr is set.
int SendFrame(int fd, const Frame &f, const void *data, size_t n, int64_t deadline,
              bool retry_intr) {
  uint8_t head[kFrameSize];
  EncodeFrame(f, head);
  struct iovec iov[2] = {{head, kFrameSize}, {const_cast<void *>(data), n}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = n > 0 ? 2 : 1;
  int flags = MSG_NOSIGNAL | (deadline >= 0 ? MSG_DONTWAIT : 0);
  for (;;) {
    if (sendmsg(fd, &mh, flags) >= 0) return 0;
    if (errno == EINTR && retry_intr) continue;
    if (errno == EAGAIN && deadline >= 0) {
      if (WaitFd(fd, POLLOUT, deadline) == 0 || (errno == EINTR && retry_intr)) continue;
      return -1;
    }
    if (PeerGone(errno)) errno = ESRCH;
    return -1;
  }
}

std::string ProcFdPath(int dirfd) {
  return "/proc/self/fd/" + std::to_string(dirfd);
}

// A descriptor of each node directory, opened and checked by NodeDirOpen: the place for
// socket names too long for sun_path and for removing stale sockets.
std::map<std::string, int> &DirFds() {
  static auto *fds = new std::map<std::string, int>;
  return *fds;
}

int DirFd(const std::string &dir) {
  auto it = DirFds().find(dir);
  if (it != DirFds().end()) return it->second;
  int fd = MoveHigh(NodeDirOpen(dir));
  if (fd >= 0) DirFds()[dir] = fd;
  return fd;
}

// Removes name from the directory when it is a socket of this user's: never anything else.
void UnlinkOwnSocket(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_uid == getuid()) unlinkat(dirfd, name, 0);
}

// Clears channel sockets of processes that no longer exist: their names would otherwise
// pile up, and a later process with the same id could not bind.
void SweepDeadChannels(int dirfd) {
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    int pid = 0, chid = 0;
    char tail = 0;
    if (sscanf(e->d_name, "c%d.%d%c", &pid, &chid, &tail) != 2 || pid <= 0) continue;
    if (kill(pid, 0) != 0 && errno == ESRCH) UnlinkOwnSocket(dirfd, e->d_name);
  }
  closedir(d);
}

}  // namespace

int FileLimit() {
  static int limit = [] {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
      struct rlimit raised = lim;
      raised.rlim_cur = lim.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(lim.rlim_cur);
  }();
  return limit;
}

int MoveHigh(int fd) {
  static int base = [] {
    int limit = FileLimit();
    return limit >= 512 ? 256 : limit / 2;
  }();
  if (fd < 0 || fd >= base) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, base);
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

int64_t MonoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void PutLE16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

uint16_t GetLE16(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}

void PutLE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t GetLE32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void EncodeFrame(const Frame &f, uint8_t out[kFrameSize]) {
  out[0] = f.kind;
  out[1] = static_cast<uint8_t>(f.code);
  PutLE16(out + 2, f.flags);
  PutLE32(out + 4, f.seq);
  PutLE32(out + 8, f.total);
  PutLE32(out + 12, f.arg1);
  PutLE32(out + 16, static_cast<uint32_t>(static_cast<uint64_t>(f.arg2)));
  PutLE32(out + 20, static_cast<uint32_t>(static_cast<uint64_t>(f.arg2) >> 32));
  PutLE32(out + 24, f.arg3);
  PutLE32(out + 28, f.arg4);
  PutLE32(out + 32, f.arg5);
  PutLE32(out + 36, 0);
}

Frame DecodeFrame(const uint8_t in[kFrameSize]) {
  Frame f;
  f.kind = in[0];
  f.code = static_cast<int8_t>(in[1]);
  f.flags = GetLE16(in + 2);
  f.seq = GetLE32(in + 4);
  f.total = GetLE32(in + 8);
  f.arg1 = GetLE32(in + 12);
  f.arg2 = static_cast<int64_t>(uint64_t(GetLE32(in + 16)) | uint64_t(GetLE32(in + 20)) << 32);
  f.arg3 = GetLE32(in + 24);
  f.arg4 = GetLE32(in + 28);
  f.arg5 = GetLE32(in + 32);
  return f;
}

int TrySendFrame(int fd, const Frame &f, const void *data, size_t n) {
  uint8_t head[kFrameSize];
  EncodeFrame(f, head);
  struct iovec iov[2] = {{head, kFrameSize}, {const_cast<void *>(data), n}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = n > 0 ? 2 : 1;
  for (;;) {
    if (sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    errno = ESRCH;
    return -1;
  }
}

int SendMessage(int fd, Frame &f, const void *data, size_t n, int deadline_ms) {
  if (n > UINT32_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  int64_t deadline = deadline_ms < 0 ? -1 : MonoMs() + deadline_ms;
  f.total = static_cast<uint32_t>(n);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t piece = n < kMaxPiece ? n : kMaxPiece;
  if (SendFrame(fd, f, p, piece, deadline, false) != 0) return -1;
  Frame more = f;
  more.kind = kFrameMore;
  for (size_t off = piece; off < n; off += piece) {
    piece = n - off < kMaxPiece ? n - off : kMaxPiece;
    if (SendFrame(fd, more, p + off, piece, deadline, true) != 0) return -1;
  }
  return 0;
}

ssize_t ReceiveFrame(int fd, Frame *f, void *buf, size_t cap, int flags) {
  uint8_t head[kFrameSize];
  struct iovec iov[2] = {{head, kFrameSize}, {buf, cap}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = cap > 0 ? 2 : 1;
  ssize_t r = recvmsg(fd, &mh, flags | MSG_TRUNC);
  // A peer that closed with our frames unread is reported once before what it sent last
  // (a refusal, say) can be read.
  if (r < 0 && errno == ECONNRESET) r = recvmsg(fd, &mh, flags | MSG_TRUNC | MSG_DONTWAIT);
  if (r < 0 && (PeerGone(errno) || errno == EAGAIN) && (flags & MSG_DONTWAIT) == 0) return 0;
  if (r < 0 && PeerGone(errno)) return 0;
  if (r >= static_cast<ssize_t>(kFrameSize)) *f = DecodeFrame(head);
  return r;
}

int ReceivePieces(int fd, const Frame &first, uint8_t *buf, size_t cap, size_t *stored,
                  size_t *sent, int deadline_ms) {
  int64_t deadline = deadline_ms < 0 ? -1 : MonoMs() + deadline_ms;
  while (*sent < first.total) {
    if (deadline >= 0 && WaitFd(fd, POLLIN, deadline) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    Frame f;
    size_t room = cap - *stored;
    ssize_t r = ReceiveFrame(fd, &f, buf + *stored, room, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ESRCH;
      return -1;
    }
    size_t got = static_cast<size_t>(r) - kFrameSize;
    if (static_cast<size_t>(r) < kFrameSize || f.kind != kFrameMore || f.seq != first.seq ||
        got > first.total - *sent) {
      errno = EPROTO;
      return -1;
    }
    *stored += got < room ? got : room;
    *sent += got;
  }
  return 0;
}

bool CurrentNodeDir(std::string *dir) {
  static std::string prepared;
  std::string now = NodeDirPath();
  if (now != prepared) {
    // Opened afresh: the directory may have been made anew since it was last used. The one
    // left is opened again when a channel in it needs it.
    for (const std::string &d : {prepared, now}) {
      auto it = DirFds().find(d);
      if (it == DirFds().end()) continue;
      ::close(it->second);
      DirFds().erase(it);
    }
    int fd = DirFd(now);
    if (fd < 0) return false;
    SweepDeadChannels(fd);
    prepared = now;
  }
  *dir = now;
  return true;
}

int SocketAddress(const std::string &dir, const std::string &name, struct sockaddr_un *addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = dir + "/" + name;
  if (path.size() >= sizeof addr->sun_path) {
    int fd = DirFd(dir);
    if (fd < 0) return -1;
    path = ProcFdPath(fd) + "/" + name;
  }
  if (path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return static_cast<int>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
}

std::string ChannelSocketName(pid_t pid, int chid) {
  return "c" + std::to_string(pid) + "." + std::to_string(chid);
}

int ConnectSocket(const std::string &dir, const std::string &name) {
  struct sockaddr_un addr;
  int len = SocketAddress(dir, name, &addr);
  if (len < 0) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool ListenerIs(int fd, pid_t pid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid;
}

int ListenSocket(const std::string &dir, const std::string &name) {
  struct sockaddr_un addr;
  int len = SocketAddress(dir, name, &addr);
  if (len < 0) return -1;
  int fd = MoveHigh(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return -1;
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0) break;
    int err = errno;
    if (err == EADDRINUSE && attempt == 0) {
      // Somebody's socket is there: take it over only when nobody listens on it.
      int probe = ConnectSocket(dir, name);
      if (probe >= 0) {
        ::close(probe);
      } else if (errno == ECONNREFUSED) {
        int dirfd = DirFd(dir);
        if (dirfd >= 0) UnlinkOwnSocket(dirfd, name.c_str());
        continue;
      }
    }
    ::close(fd);
    errno = err;
    return -1;
  }
  // A shared node's sockets reach its group before anyone can connect.
  if (NodeSocketShare(DirFd(dir), name) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    int dirfd = DirFd(dir);
    if (dirfd >= 0) unlinkat(dirfd, name.c_str(), 0);
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace pf::internal
