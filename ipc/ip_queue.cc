// Queue server client: a queue is a file under "/dev/brumel" on the receiver's node.
#include "ipc/ip_queue.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

constexpr int kFirstGrowth = 256;            // capacity a buffer grows to at least
constexpr long kRefusalNoteNs = 1000000000;  // at most one line of refusals a second

// A framed message that filled the whole read and whose header claims more than arrived was
// cut on its way (by a server that cuts instead of refusing).
bool CutOnTheWay(const void *storage, int got, int offered) {
  if (got < offered || got < IP_MSG_HEADER_SIZE || IP_HeaderMagic(storage) != IP_MSG_MAGIC) {
    return false;
  }
  return IP_HeaderLength(storage) > static_cast<uint32_t>(got - IP_MSG_HEADER_SIZE);
}

void NoteRefused() {
  static long refused = 0;
  static timespec last{};
  ++refused;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long elapsed = (now.tv_sec - last.tv_sec) * 1000000000L + (now.tv_nsec - last.tv_nsec);
  if (last.tv_sec != 0 && elapsed < kRefusalNoteNs) return;
  fprintf(stderr, "ipc: %ld queue message(s) too long for the receive buffer refused whole\n",
          refused);
  refused = 0;
  last = now;
}

// Takes the message that does not fit off the queue, so that the next ones come; EMSGSIZE.
int Refuse(int queue) {
  NoteRefused();
  void *scratch = malloc(IP_QUEUE_MESSAGE_MAX);
  if (scratch != nullptr) {
    IP_QueueRead(queue, scratch, IP_QUEUE_MESSAGE_MAX);
    free(scratch);
  }
  errno = EMSGSIZE;
  return -1;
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

int IP_QueueWriteStart(int queue, const void *data, int length) {
  return pf::write_start(queue, data, length);
}

int IP_QueueWriteFinish(int queue) {
  return static_cast<int>(pf::write_finish(queue));
}

int IP_QueueRead(int queue, void *buffer, int size) {
  return static_cast<int>(pf::read(queue, buffer, size));
}

int IP_QueueReadWhole(int queue, void *buffer, int size) {
  const int got = IP_QueueRead(queue, buffer, size);
  if (got < 0 && errno == EMSGSIZE) return Refuse(queue);
  if (got >= 0 && CutOnTheWay(buffer, got, size)) {
    NoteRefused();
    errno = EMSGSIZE;
    return -1;
  }
  return got;
}

int IP_QueueReadMsg(int queue, IP_Msg *msg) {
  constexpr int kMaxCapacity = IP_QUEUE_MESSAGE_MAX - IP_MSG_HEADER_SIZE;
  for (;;) {
    const int offered = msg->size - 1;
    const int got = IP_QueueRead(queue, msg->header, offered);
    if (got >= 0 || errno != EMSGSIZE) {
      if (got < 0 || !CutOnTheWay(msg->header, got, offered)) return got;
      NoteRefused();
      errno = EMSGSIZE;
      return -1;
    }
    // The server keeps a message that does not fit: grow and read again.
    int next = msg->capacity < kMaxCapacity / 2 ? msg->capacity * 2 : kMaxCapacity;
    if (next < kFirstGrowth) next = kFirstGrowth;
    if (msg->capacity >= kMaxCapacity || IP_MsgResize(msg, next) != 0) return Refuse(queue);
  }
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
