// Queue server client: a queue is a file under "/dev/brumel" on the receiver's node.
#include "ipc/ip_queue.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"

namespace {

constexpr const char *kQueueRoot = IP_QUEUE_ROOT;
constexpr int kNotifySize = IP_QUEUE_NOTIFY_BYTES;
// Node name as a path prefix ("/net/<name>"): directory form, name, domain, local string.
constexpr unsigned kNodePrefixFlags = 0x59;

// True when a path component of `name` is "..": the name must stay below the queue root.
bool ClimbsOut(const char *name) {
  for (const char *p = name; *p != '\0';) {
    const char *end = strchr(p, '/');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

int IP_QueuePath(char *path, int size, const char *name, int32_t nd) {
  if (name == nullptr || ClimbsOut(name)) {
    errno = EINVAL;
    return -1;
  }
  int used = 0;
  path[0] = '\0';
  if ((nd & 0xFFFF) != 0) {
    if (pf::netmgr_ndtostr(kNodePrefixFlags, nd, path, size) == -1) return -1;
    used = static_cast<int>(strlen(path));
  }
  const char *separator = name[0] == '/' ? "" : "/";
  const int n = snprintf(path + used, size - used, "%s%s%s", kQueueRoot, separator, name);
  if (n < 0 || n >= size - used) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int IP_QueueOpen(const char *name, int32_t nd, int size, int flags) {
  char path[IP_QUEUE_PATH_MAX];
  if (IP_QueuePath(path, sizeof path, name, nd) != 0) return -1;
  int fd = pf::open(path, flags | O_CLOEXEC);
  if (fd == -1) return -1;
  if (size <= 0) size = IP_QUEUE_DEFAULT_SIZE;
  unsigned char data[4];
  IP_PutLE32(data, static_cast<uint32_t>(size));
  int error = pf::devctl(fd, IP_QUEUE_SET_SIZE, data, sizeof data, nullptr);
  if (error != 0) {
    pf::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int IP_QueueClose(int queue) {
  return pf::close(queue);
}

int IP_QueueWrite(int queue, const void *data, int length, int) {
  return static_cast<int>(pf::write(queue, data, length));
}

int IP_QueueRead(int queue, void *buffer, int size) {
  return static_cast<int>(pf::read(queue, buffer, size));
}

int IP_QueueWait(int queue, int code, int condition) {
  unsigned char record[kNotifySize] = {};
  pf::EncodeSigEvent(pf::PulseEvent(IP_GetConnectionID(), pf::getprio(0), code, 0), record);
  IP_PutLE32(record + 16, static_cast<uint32_t>(condition));
  int error = pf::devctl(queue, IP_QUEUE_NOTIFY, record, sizeof record, nullptr);
  errno = error;
  return error == 0 ? 0 : -1;
}

const char *IP_QueueStrerror(int error) {
  return strerror(error);
}
