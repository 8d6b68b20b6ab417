// The node directory, node names and priorities. Only the local node exists: its name is the
// host name and its descriptor 0.
#include "platform/pf_node.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_defaults.h"
#include "platform/pf_kernel.h"
#include "platform/pf_share.h"

namespace pf {
namespace {

constexpr const char *kNetPrefix = "/net/";

// The host name, or "localhost" when the host has none.
std::string HostName() {
  char name[256];
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return "localhost";
  name[sizeof name - 1] = '\0';
  return name;
}

int MakeDirs(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return -1;
  if (MakeDirs(dir.substr(0, slash)) != 0) return -1;
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return -1;
}

}  // namespace

std::string NodeDirPath() {
  const char *env = getenv(kNodeDirVariable);
  if (env != nullptr && env[0] == '/') return env;
  if (env != nullptr && env[0] != '\0') {
    // A relative directory, as a user types it on a command line, is taken from where the
    // program runs: every socket path below it must be absolute.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return env;
    return std::string(cwd) + "/" + env;
  }
  // An installed system has one node directory for every user; a build tree one per user.
  if (PF_DEFAULT_NODE_DIR[0] != '\0') return PF_DEFAULT_NODE_DIR;
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/quorlog-node";
  return "/tmp/quorlog-node-" + std::to_string(getuid());
}

// The default under /tmp is shared ground: the directory must be a real directory, not a link
// someone else planted, and nobody but its owner (and a group it is shared with) may reach
// into it. Every check is made on the open descriptor, so that nothing can be swapped in
// between.
int NodeDirOpen(const std::string &dir) {
  if (dir.empty() || dir[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  if (MakeDirs(dir) != 0) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat link;
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && lstat(dir.c_str(), &link) == 0 &&
      S_ISLNK(link.st_mode)) {
    // A link is followed only when it is the user's own.
    if (link.st_uid != getuid()) {
      errno = EACCES;
      return -1;
    }
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == EACCES) NodeDirRefuse(dir);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || NodeDirAdmit(fd, dir, st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int NodeDirPrepare(const std::string &dir) {
  int fd = NodeDirOpen(dir);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int netmgr_strtond(const char *nodename, char **endstr) {
  if (nodename == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char *name = nodename;
  if (strncmp(name, kNetPrefix, strlen(kNetPrefix)) == 0) name += strlen(kNetPrefix);
  size_t len = strcspn(name, "/");
  std::string host = HostName();
  if (len != 0 && (len != host.size() || strncmp(name, host.data(), len) != 0)) {
    errno = ENOTSUP;
    return -1;
  }
  if (endstr != nullptr) *endstr = const_cast<char *>(name + len);
  return kLocalNode;
}

int netmgr_ndtostr(unsigned flags, int nd, char *buf, size_t maxbuf) {
  (void)flags;
  if (nd != kLocalNode) {
    errno = ENOTSUP;
    return -1;
  }
  std::string host = HostName();
  if (buf == nullptr || maxbuf <= host.size()) {
    errno = ERANGE;
    return -1;
  }
  memcpy(buf, host.c_str(), host.size() + 1);
  return static_cast<int>(host.size());
}

int netmgr_remote_nd(int remote_nd, int local_nd) {
  if (remote_nd != kLocalNode) {
    errno = ENOTSUP;
    return -1;
  }
  return local_nd;
}

int getprio(pid_t pid) {
  if (pid != 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) return -1;
  return kDefaultPriority;
}

}  // namespace pf
