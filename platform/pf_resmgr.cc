// Resource managers: attached path prefixes (a listening socket named after the prefix in the
// node directory) and the client calls open/read/write/close/devctl, which turn into requests
// on the socket that open connected.
#include "platform/pf_resmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/pf_internal.h"

namespace pf {
namespace internal {
namespace {

// A write begun by write_start: its seq and when it went, then its answer once taken.
struct Started {
  bool open = false;      // begun, and write_finish not yet called
  bool answered = false;  // the answer is in result / error
  uint32_t seq = 0;
  int64_t sent_ns = 0;
  ssize_t result = 0;
  int error = 0;
};

// The descriptors that open connected to a server, with the seq of their last request, the
// process that opened them and a write begun on them.
struct ServerFds {
  std::vector<uint8_t> is_server;
  std::vector<uint32_t> seq;
  std::vector<ReplyWait> wait;
  std::vector<pid_t> owner;
  std::vector<Started> started;
};

ServerFds &Fds() {
  static auto *fds = new ServerFds;
  return *fds;
}

bool IsServerFd(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < Fds().is_server.size() && Fds().is_server[fd];
}

// Makes room for fd in every record (a write begun on a plain descriptor may have made room
// for a higher one in `started` already: nothing shrinks).
void Grow(int fd) {
  ServerFds &f = Fds();
  const size_t n = static_cast<size_t>(fd) + 1;
  if (f.is_server.size() < n) {
    f.is_server.resize(n, 0);
    f.seq.resize(n, 0);
    f.wait.resize(n);
    f.owner.resize(n, 0);
  }
  if (f.started.size() < n) f.started.resize(n);
}

// Also forgets a write begun on fd, of a server or not.
void ForgetServerFd(int fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < Fds().started.size()) Fds().started[fd] = Started();
  if (IsServerFd(fd)) Fds().is_server[fd] = 0;
}

// What write returns for a write's reply: the count, or -1 with the server's error number.
ssize_t WriteResult(const Frame &reply) {
  if (reply.arg1 != 0) return Fail(static_cast<int>(reply.arg1));
  return static_cast<ssize_t>(reply.arg2);
}

// Keeps the result of a write made at once (-1 with errno) for write_finish; 0.
int KeepAnswer(Started *w, ssize_t result) {
  *w = Started();
  w->open = w->answered = true;
  w->result = result;
  w->error = result < 0 ? errno : 0;
  return 0;
}

// Takes the answer of the write begun on fd and keeps it for write_finish.
void TakeStarted(int fd) {
  Started &w = Fds().started[fd];
  const int caller_errno = errno;
  Frame reply;
  size_t stored = 0;
  if (AwaitReply(fd, w.seq, w.sent_ns, &Fds().wait[fd], nullptr, 0, &reply, &stored) != 0) {
    w.result = Fail(errno == ESRCH ? EBADF : errno);
  } else {
    w.result = WriteResult(reply);
  }
  w.error = w.result < 0 ? errno : 0;
  w.answered = true;
  errno = caller_errno;
}

// Resolves "." and ".." and repeated slashes of an absolute path by name. false for a
// relative path.
bool NormalPath(const char *path, std::string *out) {
  if (path == nullptr || path[0] != '/') return false;
  std::vector<std::string> parts;
  const char *p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *end = p;
    while (*end != '\0' && *end != '/') ++end;
    std::string part(p, end);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    p = end;
  }
  out->clear();
  for (const std::string &part : parts) {
    out->push_back('/');
    out->append(part);
  }
  if (out->empty()) out->push_back('/');
  return true;
}

// The socket name of an attached prefix: 'p', then the path without its leading '/', with
// '/' as '+' and every byte but letters, digits, '.', '-' and '_' as %XX.
std::string PrefixSocketName(const std::string &normal) {
  std::string name = "p";
  for (size_t i = 1; i < normal.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(normal[i]);
    if (ch == '/') {
      name += '+';
    } else if (isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
      name += static_cast<char>(ch);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      name += hex;
    }
  }
  return name;
}

// One request on a server descriptor. Returns 0 with the reply, or -1 with errno; a server
// that is gone gives EBADF. So does a descriptor that a forked child inherited: its socket is
// shared with the parent, whose replies the child would take, so the child opens its own.
int Request(int fd, Frame &req, const void *data, size_t n, void *rbuf, size_t rbytes, Frame *reply,
            size_t *stored) {
  if (Fds().owner[fd] != SelfPid()) return Fail(EBADF);
  if (Fds().started[fd].open && !Fds().started[fd].answered) TakeStarted(fd);
  if (Transact(fd, &Fds().seq[fd], &Fds().wait[fd], req, data, n, rbuf, rbytes, reply, stored) !=
      0) {
    return Fail(errno == ESRCH ? EBADF : errno);
  }
  return 0;
}

}  // namespace

void RegisterServerFd(int fd) {
  ServerFds &f = Fds();
  Grow(fd);
  f.is_server[fd] = 1;
  f.seq[fd] = 0;
  f.wait[fd] = ReplyWait();
  f.owner[fd] = SelfPid();
  f.started[fd] = Started();
}

}  // namespace internal

using namespace internal;

int PathAttach(int chid, const char *prefix) {
  Channel *ch = FindChannel(chid);
  std::string normal;
  if (ch == nullptr || !NormalPath(prefix, &normal) || normal == "/") return Fail(EINVAL);
  std::string name = PrefixSocketName(normal);
  for (const Listener &l : ch->listeners) {
    if (l.name == name) return 0;
  }
  int fd = ListenSocket(ch->dir, name);
  if (fd < 0) return Fail(errno == EADDRINUSE ? EBUSY : errno);
  if (WatchFd(ch, fd, EPOLLIN, MakeTag(kTagListen, 0, static_cast<uint32_t>(fd))) != 0) {
    int err = errno;
    UnlinkSocket(ch, name);
    ::close(fd);
    return Fail(err);
  }
  ch->listeners.push_back({fd, true, normal, name});
  return 0;
}

int PathDetach(int chid, const char *prefix) {
  Channel *ch = FindChannel(chid);
  std::string normal;
  if (ch == nullptr || !NormalPath(prefix, &normal)) return Fail(ENOENT);
  for (size_t i = 1; i < ch->listeners.size(); ++i) {
    Listener &l = ch->listeners[i];
    if (l.prefix != normal) continue;
    UnlinkSocket(ch, l.name);
    UnwatchFd(ch, l.fd);
    ::close(l.fd);
    ch->listeners.erase(ch->listeners.begin() + static_cast<long>(i));
    return 0;
  }
  return Fail(ENOENT);
}

int open(const char *path, int flags, mode_t mode) {
  std::string normal, dir;
  if (!NormalPath(path, &normal) || !CurrentNodeDir(&dir)) return ::open(path, flags, mode);
  // The longest attached prefix wins; one whose server died is no longer attached.
  for (std::string prefix = normal; prefix.size() > 1;) {
    std::string name = PrefixSocketName(prefix);
    // One cheap look per candidate: most opens are of plain files.
    int fd = faccessat(AT_FDCWD, (dir + "/" + name).c_str(), F_OK, 0) == 0
                 ? ConnectSocket(dir, name)
                 : -1;
    if (fd >= 0) {
      if ((flags & O_CLOEXEC) == 0) fcntl(fd, F_SETFD, 0);
      std::string rest = normal.substr(prefix.size());
      if (!rest.empty()) rest.erase(0, 1);
      RegisterServerFd(fd);
      Frame req, reply;
      req.kind = kFrameOpen;
      req.arg1 = static_cast<uint32_t>(flags);
      req.arg3 = static_cast<uint32_t>(mode);
      size_t stored = 0;
      int err = 0;
      if (Request(fd, req, rest.c_str(), rest.size() + 1, nullptr, 0, &reply, &stored) != 0) {
        err = errno == EBADF ? ENOENT : errno;
      } else {
        err = static_cast<int>(reply.arg1);
      }
      if (err == 0) return fd;
      ForgetServerFd(fd);
      ::close(fd);
      return Fail(err);
    }
    prefix.erase(prefix.find_last_of('/'));
  }
  return ::open(path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t nbytes) {
  if (!IsServerFd(fd)) return ::read(fd, buf, nbytes);
  Frame req, reply;
  req.kind = kFrameRead;
  req.arg1 = nbytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(nbytes);
  size_t stored = 0;
  if (Request(fd, req, nullptr, 0, buf, nbytes, &reply, &stored) != 0) return -1;
  if (reply.arg1 != 0) return Fail(static_cast<int>(reply.arg1));
  return static_cast<ssize_t>(stored);
}

ssize_t write(int fd, const void *buf, size_t nbytes) {
  if (!IsServerFd(fd)) return ::write(fd, buf, nbytes);
  Frame req, reply;
  req.kind = kFrameWrite;
  size_t stored = 0;
  if (Request(fd, req, buf, nbytes, nullptr, 0, &reply, &stored) != 0) return -1;
  return WriteResult(reply);
}

int write_start(int fd, const void *buf, size_t nbytes) {
  if (!IsServerFd(fd)) {
    // Nothing to wait for: the write is made now and write_finish tells how it went.
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return Fail(EBADF);
    Grow(fd);
    Started &w = Fds().started[fd];
    if (w.open) return Fail(EBUSY);
    return KeepAnswer(&w, ::write(fd, buf, nbytes));
  }
  if (Fds().owner[fd] != SelfPid()) return Fail(EBADF);
  Started &w = Fds().started[fd];
  if (w.open) return Fail(EBUSY);
  if (Contended() && !MessagesWaiting()) {
    // Other work has the CPUs and this process has nothing else to serve: a writer that waits
    // asleep lets the server run on its CPU at once, where one that goes on would compete with
    // it for a CPU. Requests of its own clients that wait are served first instead: each of
    // those clients would otherwise wait as long as the server takes to be scheduled.
    const ssize_t result = write(fd, buf, nbytes);
    if (result < 0 && errno == EBADF) return -1;  // as a start that found the server gone
    return KeepAnswer(&w, result);
  }
  Frame req;
  req.kind = kFrameWrite;
  if (SendRequest(fd, &Fds().seq[fd], req, buf, nbytes) != 0) {
    return Fail(errno == ESRCH ? EBADF : errno);
  }
  w = Started();
  w.open = true;
  w.seq = req.seq;
  w.sent_ns = MonoNs();
  return 0;
}

ssize_t write_finish(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= Fds().started.size() || !Fds().started[fd].open) {
    return Fail(EINVAL);
  }
  if (!Fds().started[fd].answered) TakeStarted(fd);
  Started &w = Fds().started[fd];
  const ssize_t result = w.result;
  const int error = w.error;
  w = Started();
  if (result < 0) errno = error;
  return result;
}

int close(int fd) {
  if (IsDescriptorConnection(fd)) return ConnectDetach(fd);
  ForgetServerFd(fd);
  return ::close(fd);
}

int devctl(int fd, uint32_t dcmd, void *data, size_t nbytes, int *info) {
  if (!IsServerFd(fd)) return fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY;
  if (data == nullptr) nbytes = 0;
  Frame req, reply;
  req.kind = kFrameDevctl;
  req.arg1 = dcmd;
  size_t in = (dcmd & kDevDirTo) ? nbytes : 0;
  size_t out = (dcmd & kDevDirFrom) ? nbytes : 0;
  req.arg3 = static_cast<uint32_t>(out);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (in >= kSigEventSize && GetLE32(bytes) == static_cast<uint32_t>(kSigevPulse)) {
    int coid = static_cast<int>(GetLE32(bytes + 4));
    pid_t pid = 0;
    int chid = 0;
    if (ConnectionAddress(coid, &pid, &chid)) {
      req.flags |= kFlagEvent;
      req.arg2 = coid;
      req.arg4 = static_cast<uint32_t>(pid);
      req.arg5 = static_cast<uint32_t>(chid);
    }
  }
  size_t stored = 0;
  if (Request(fd, req, data, in, data, out, &reply, &stored) != 0) return errno;
  if (reply.arg1 != 0) return static_cast<int>(reply.arg1);
  if (info != nullptr) *info = static_cast<int>(reply.arg2);
  return 0;
}

}  // namespace pf
