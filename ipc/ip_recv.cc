// The receive operation and descriptor events.
//
// Invariants:
//  1. A registered descriptor stays armed between receives (its bit in FDArmed), so that a
//     receive costs one poll of all of them, not an arming and a disarming of each: a receive
//     first polls them together and hands over the lowest one with input before any message;
//     only those whose notification fired, or that had input, are armed again.
//  2. The receive fills at most size - 1 bytes of the storage and terminates what it received,
//     so text in the data area always ends inside the buffer.
//  3. A descriptor event is believed only for a registered descriptor: the event value comes
//     from a pulse, which any task on the node can send.
#include "ipc/ip_recv.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc/ip_conn.h"
#include "ipc/ip_pulse.h"
#include "ipc/ip_queue.h"
#include "platform/pf_kernel.h"

uint32_t IP_FDSet = 0;
int IP_FDLast = 0;
int IP_FDPulse = 0;

namespace {

constexpr int kTimedOutDetail = EAGAIN;  // what a non-blocking receive reports when empty

pf::SigEvent FDEvent;  // shared by every descriptor; its value names the armed descriptor
IP_GUIFilterFn IP_GUIFilter = nullptr;
IP_GUIHandlerFn IP_GUIEventHandler = nullptr;

uint32_t Bit(int fd) {
  return 1u << fd;
}
bool InSet(int fd) {
  return fd >= 0 && fd <= IP_FD_MAX && (IP_FDSet & Bit(fd)) != 0;
}

uint32_t FDArmed = 0;  // bit n: the notification of registered descriptor n is armed

void Disarm(int fd) {
  if (fd >= 0 && fd <= IP_FD_MAX) FDArmed &= ~Bit(fd);
  pf::ionotify(fd, pf::kNotifyActionPoll, pf::kNotifyCondInput, nullptr);
}

// Arms the input notification of a registered descriptor; true when input is already there.
bool Arm(int fd) {
  FDEvent.value = fd;
  const int result = pf::ionotify(fd, pf::kNotifyActionPollArm, pf::kNotifyCondInput, &FDEvent);
  if (result == -1) DebugOut("Failure in ionotify: %s\n", strerror(errno));
  if (result == 0) FDArmed |= Bit(fd);
  return result != -1 && result != 0;
}

// The lowest registered descriptor with input (end of input and errors count), by one poll of
// all of them; -1 when none has any.
int PollRegistered() {
  pollfd fds[IP_FD_MAX + 1];
  nfds_t n = 0;
  for (int fd = 0; fd < IP_FDLast; fd++) {
    if (InSet(fd)) fds[n++] = {fd, POLLIN, 0};
  }
  if (n == 0 || poll(fds, n, 0) <= 0) return -1;
  for (nfds_t i = 0; i < n; i++) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return fds[i].fd;
  }
  return -1;
}

// Before a receive: the lowest registered descriptor with input, else -1 with every
// registered descriptor armed (invariant 1).
int ReadyOrArmed() {
  const int ready = PollRegistered();
  if (ready >= 0) return ready;
  for (int fd = 0; fd < IP_FDLast; fd++) {
    if (InSet(fd) && (FDArmed & Bit(fd)) == 0 && Arm(fd)) return fd;
  }
  return -1;
}

// Terminates `received` bytes in the storage when they leave room for it.
void Terminate(IP_MsgInfo *info, void *buffer, int size, int received) {
  info->received = received;
  if (received >= 0 && received < size) static_cast<char *>(buffer)[received] = '\0';
}

// A descriptor pulse: input now, input that arrived while re-arming, or a stale notification.
int DescriptorEvent(int fd, IP_MsgInfo *info) {
  if (fd >= 0 && fd <= IP_FD_MAX) FDArmed &= ~Bit(fd);  // a fired notification is spent
  if (InSet(fd) &&
      (pf::ionotify(fd, pf::kNotifyActionPoll, pf::kNotifyCondInput, nullptr) > 0 || Arm(fd))) {
    info->kind = IP_KIND_FD;
    info->detail = fd;
    return info->kind;
  }
  DebugOut("File descriptor %d: False FD input message\n", fd);
  info->kind = IP_KIND_NOTHING;
  info->detail = 0;
  return info->kind;
}

// Classifies a receive; with msg (whose storage buffer is) a queue message may grow it.
int Classify(IP_Task *task, int rcvid, IP_Msg *msg, void *buffer, int size, IP_MsgInfo *info) {
  const int error = errno;
  auto *bytes = static_cast<unsigned char *>(buffer);
  if (IP_GUIFilter != nullptr && rcvid != -1 && IP_GUIFilter(rcvid, buffer, size) != 0) {
    if (IP_GUIEventHandler != nullptr) IP_GUIEventHandler(buffer, size);
    info->kind = IP_KIND_GUI;
    info->detail = 0;
    return info->kind;
  }
  if (rcvid == 0) {
    const int code = pf::PulseCode(buffer);
    info->detail = code;
    if (task->pulse_code != 0 && code == task->pulse_code) {
      info->kind = IP_KIND_QUEUE;
      const int got = msg != nullptr ? IP_QueueReadMsg(task->queue, msg)
                                     : IP_QueueReadWhole(task->queue, buffer, size - 1);
      const int read_error = errno;
      if (msg != nullptr) {  // the storage may have grown
        buffer = msg->header;
        size = msg->size;
        bytes = static_cast<unsigned char *>(buffer);
      }
      info->msg_type = IP_GetLE16(bytes + IP_MSG_OFF_TYPE);
      if (got >= 0) {
        Terminate(info, buffer, size, got);
      } else {
        // Nothing is handed over cut: a refused message counts as none.
        info->kind =
            read_error == ENOMSG || read_error == EMSGSIZE ? IP_KIND_NOTHING : IP_KIND_FAILED;
        if (read_error == EMSGSIZE) info->detail = EMSGSIZE;
        if (read_error == EMSGSIZE) info->msg_type = 0;
        errno = read_error;
      }
      return info->kind;
    }
    if (IP_FDPulse != 0 && code == static_cast<signed char>(IP_FDPulse))
      return DescriptorEvent(pf::PulseValue(buffer), info);
    info->kind = IP_KIND_PULSE;
    return info->kind;
  }
  if (rcvid == -1) {
    if (error == EINTR) {
      info->kind = IP_KIND_INTR;
    } else if (error == ETIMEDOUT) {
      info->kind = IP_KIND_NOTHING;
    } else {
      info->kind = IP_KIND_FAILED;
      info->detail = error;
    }
    return info->kind;
  }
  const uint16_t magic = IP_GetLE16(bytes + IP_MSG_OFF_MAGIC);
  if (magic == IP_RECV_MAGIC_PRESET || magic == IP_MSG_MAGIC) {
    info->kind = IP_KIND_MESSAGE;
    info->msg_type = IP_GetLE16(bytes + IP_MSG_OFF_TYPE);
  } else {
    info->kind = IP_KIND_FOREIGN;
  }
  info->detail = rcvid;
  Terminate(info, buffer, size, info->platform_info.msglen);
  return info->kind;
}

// A synchronous message that did not fit the storage is taken whole: the buffer grows and the
// rest is read from the layer. When it cannot grow, the sender's call fails with EMSGSIZE and
// false is returned: nothing cut is handed over.
bool TakeWhole(int rcvid, IP_Msg *msg, pf::MsgInfo *pinfo) {
  if (pinfo->msglen >= pinfo->srcmsglen) return true;
  const int32_t whole = pinfo->srcmsglen;
  const int32_t have = pinfo->msglen;
  if (whole <= IP_RECV_MESSAGE_MAX && IP_MsgResize(msg, whole - IP_MSG_HEADER_SIZE) == 0 &&
      pf::MsgRead(rcvid, msg->header + have, static_cast<size_t>(whole - have),
                  static_cast<size_t>(have)) == whole - have) {
    pinfo->msglen = whole;
    return true;
  }
  fprintf(stderr,
          "ipc: a message of %d bytes from process %d is longer than the receive buffer "
          "(%d bytes) and was refused\n",
          static_cast<int>(whole), static_cast<int>(pinfo->pid), msg->size - 1);
  pf::MsgError(rcvid, EMSGSIZE);
  return false;
}

int Receive(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info, bool nonblock) {
  auto *storage = reinterpret_cast<unsigned char *>(msg->header);
  IP_PutLE16(storage + IP_MSG_OFF_MAGIC, IP_RECV_MAGIC_PRESET);
  IP_PutLE16(storage + IP_MSG_OFF_TYPE, IP_RECV_TYPE_PRESET);
  IP_PutLE32(storage + IP_MSG_OFF_LENGTH, 0);
  info->detail = 0;
  info->msg_type = 0;
  info->received = 0;

  int rcvid;
  int error = 0;
  const int ready = ReadyOrArmed();
  if (ready >= 0) {
    DebugOut("a registered descriptor has input before the receive: %d\n", ready);
    storage[pf::kPulseCodeOffset] = static_cast<unsigned char>(IP_FDPulse);
    IP_PutLE32(storage + pf::kPulseValueOffset, static_cast<uint32_t>(ready));
    rcvid = 0;
  } else {
    if (nonblock) pf::TimerTimeout(CLOCK_REALTIME, pf::kTimeoutReceive, nullptr, nullptr, nullptr);
    // The spare byte stays free for the terminator.
    rcvid = pf::MsgReceive(task->chid, msg->header, msg->size - 1, &info->platform_info);
    error = errno;
  }
  if (rcvid == -1 && error == ETIMEDOUT) {
    info->kind = IP_KIND_FAILED;
    info->detail = kTimedOutDetail;
    return info->kind;
  }
  if (rcvid > 0 && !TakeWhole(rcvid, msg, &info->platform_info)) {
    info->kind = IP_KIND_NOTHING;
    info->detail = EMSGSIZE;
    return info->kind;
  }
  errno = error;
  return Classify(task, rcvid, msg, msg->header, msg->size, info);
}

}  // namespace

void DebugOut(const char *, ...) {}

int IP_ProcessMessage(IP_Task *task, int rcvid, void *buffer, int size, IP_MsgInfo *info) {
  return Classify(task, rcvid, nullptr, buffer, size, info);
}

int IP_Receive(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info) {
  return Receive(task, msg, info, false);
}

int IP_ReceiveNonblock(IP_Task *task, IP_Msg *msg, IP_MsgInfo *info) {
  return Receive(task, msg, info, true);
}

int IP_AddFDHandler(int fd) {
  if (fd < 0 || fd > IP_FD_MAX) {
    errno = EBADF;
    return -1;
  }
  if (IP_FDPulse == 0) {
    const int code = IP_PulseNew();
    if (code == -1) return -1;
    IP_FDPulse = code;
    FDEvent = pf::PulseEvent(IP_GetConnectionID(), pf::getprio(0), IP_FDPulse, 0);
  }
  const int ready = Arm(fd) ? static_cast<int>(Bit(fd)) : 0;
  IP_FDSet |= Bit(fd);
  if (IP_FDLast < fd + 1) IP_FDLast = fd + 1;
  return ready;
}

int IP_HaveFDHandler(int fd) {
  return InSet(fd) ? static_cast<int>(Bit(fd)) : 0;
}

int IP_RemoveFDHandler(int fd) {
  if (fd < 0 || fd > IP_FD_MAX) return 0;
  Disarm(fd);
  IP_FDSet &= ~Bit(fd);
  int last = IP_FDLast - 1;
  while (last >= 0 && !(IP_FDSet & Bit(last))) last--;
  IP_FDLast = last + 1;
  return 0;
}

int IP_SelectFD() {
  for (int fd = 0; fd < IP_FDLast; fd++) {
    if (InSet(fd) && Arm(fd)) return fd;
  }
  return -1;
}

int IP_UnselectFD(int) {
  for (int fd = 0; fd < IP_FDLast; fd++) {
    if (InSet(fd)) Disarm(fd);
  }
  return 0;
}

int IP_SetGUIHandler(IP_GUIFilterFn filter, IP_GUIHandlerFn handler) {
  IP_GUIFilter = filter;
  IP_GUIEventHandler = handler;
  return 0;
}
