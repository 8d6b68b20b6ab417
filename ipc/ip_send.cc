// Sending to tasks: connections, synchronous, queued and raw sends, pulses and queues.
//
// Invariants:
//  1. coid is -1 until the first synchronous send, raw send or pulse; once attached it stays.
//  2. A message is stamped with the sender's address just before it leaves.
//  3. A received reply is terminated after its data (the buffer's spare byte makes room).
#include "ipc/ip_send.h"

#include <fcntl.h>

#include <cerrno>

#include "ipc/ip_pulse.h"
#include "ipc/ip_queue.h"
#include "platform/pf_kernel.h"
#include "util/me_util.h"

namespace {

void Stamp(const IP_Task *from, const IP_Task *to, IP_Msg *message) {
  IP_HeaderSetSender(message->header, to->remote_nd, from->pid, from->chid);
}

bool Connected(IP_Task *task) {
  return task->coid != -1 || IP_TaskConnect(task) != -1;
}

// Bytes of the framed message: header plus its length field, never more than the storage.
int MessageBytes(const IP_Msg *message) {
  uint32_t length = IP_HeaderLength(message->header);
  if (length > static_cast<uint32_t>(message->capacity)) return -1;
  return IP_MSG_HEADER_SIZE + static_cast<int>(length);
}

// Closes a queue that could not be armed; the task runs without one. -1, errno kept.
int AbandonQueue(IP_Task *task) {
  const int error = errno;
  IP_QueueClose(task->queue);
  task->queue = -1;
  task->async_flags &= ~IP_TASK_ASYNC;
  errno = error;
  return -1;
}

}  // namespace

int IP_TaskConnect(IP_Task *task) {
  task->coid = pf::ConnectAttach(task->nd, task->pid, task->chid, pf::kSideChannel, 0);
  const int error = errno;
  task->remote_nd = pf::netmgr_remote_nd(task->nd == -1 ? 0 : task->nd, 0);
  errno = error;
  return task->coid;
}

int IP_TaskSendSync(IP_Task *from, IP_Task *to, IP_Msg *message, IP_Msg *reply) {
  if (!Connected(to)) return -1;
  const int bytes = MessageBytes(message);
  if (bytes < 0) {
    errno = EINVAL;
    return -1;
  }
  Stamp(from, to, message);
  // The reply may fill the whole storage but the spare byte, which keeps its terminator.
  if (pf::MsgSend(to->coid, message->header, bytes, reply->header, reply->size - 1) == -1)
    return -1;
  uint32_t length = IP_HeaderLength(reply->header);
  if (length > static_cast<uint32_t>(reply->capacity)) length = reply->capacity;
  reply->header[IP_MSG_HEADER_SIZE + length] = '\0';
  return 0;
}

namespace {

// Opens the queue of `to` on first use and stamps the message; its bytes, or -1 with errno.
int PrepareAsync(IP_Task *from, IP_Task *to, IP_Msg *message) {
  int error = 0;
  if (to->queue == -1 && IP_TaskInitAsyncWrites(to) == -1) error = errno;
  Stamp(from, to, message);
  if (to->queue == -1) {
    errno = error;
    return -1;
  }
  const int bytes = MessageBytes(message);
  if (bytes < 0) errno = EINVAL;
  return bytes;
}

}  // namespace

int IP_TaskSendAsync(IP_Task *from, IP_Task *to, IP_Msg *message, int reserved) {
  const int bytes = PrepareAsync(from, to, message);
  if (bytes < 0) return -1;
  return IP_QueueWrite(to->queue, message->header, bytes, reserved) == -1 ? -1 : 0;
}

int IP_TaskSendAsyncStart(IP_Task *from, IP_Task *to, IP_Msg *message) {
  const int bytes = PrepareAsync(from, to, message);
  if (bytes < 0) return -1;
  return IP_QueueWriteStart(to->queue, message->header, bytes);
}

int IP_TaskSendAsyncFinish(IP_Task *to) {
  return IP_QueueWriteFinish(to->queue) == -1 ? -1 : 0;
}

int IP_TaskSendRaw(IP_Task *to, const void *data, int size, void *reply, int reply_size) {
  if (!Connected(to)) return -1;
  return pf::MsgSend(to->coid, data, size, reply, reply_size) == -1 ? -1 : 0;
}

int IP_PulseTrigger(IP_Task *to, int code) {
  if (!Connected(to)) return -1;
  return pf::MsgSendPulse(to->coid, pf::getprio(0), code, 0);
}

int IP_TaskInitAsync(IP_Task *task, const char *qname, int queue_size) {
  if (qname != nullptr && qname != task->qname) {
    char *copy = ME_Strsav(qname);
    if (copy == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    ME_Free(task->qname);
    task->qname = copy;
  }
  if (task->qname == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (task->queue >= 0) IP_QueueClose(task->queue);
  task->queue = -1;
  task->async_flags = IP_TASK_ASYNC | IP_TASK_QREAD;
  task->queue = IP_QueueOpen(task->qname, 0, queue_size, O_CREAT);
  if (task->queue == -1) {
    task->async_flags &= ~IP_TASK_ASYNC;
    return -1;
  }
  if (task->pulse_code == 0) {
    const int code = IP_PulseNew();
    if (code == -1) return AbandonQueue(task);
    task->pulse_code = code;
  }
  if (IP_QueueWait(task->queue, task->pulse_code, IP_QUEUE_COND_ARRIVAL) != 0)
    return AbandonQueue(task);
  return task->queue;
}

int IP_TaskInitAsyncWrites(IP_Task *task) {
  if (task->qname == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (task->queue == -1) {
    task->async_flags = IP_TASK_ASYNC | IP_TASK_QWRITE;
    task->queue = IP_QueueOpen(task->qname, task->nd, 0, O_WRONLY);
    if (task->queue == -1) {
      task->async_flags &= ~IP_TASK_ASYNC;
    } else if (task->pulse_code == 0) {
      const int code = IP_PulseNew();
      if (code != -1) task->pulse_code = code;
    }
  }
  return task->queue;
}

int IP_TaskWaitAsync(IP_Task *task, int condition) {
  if (task->queue == -1 && IP_TaskInitAsyncWrites(task) == -1) return -1;
  return IP_QueueWait(task->queue, task->pulse_code, condition);
}

int IP_TaskCloseAsync(IP_Task *task) {
  if (task->queue >= 0) {
    IP_QueueClose(task->queue);
    task->queue = -1;
  }
  if (task->pulse_code != 0) {
    IP_PulseDestroy(task->pulse_code);
    task->pulse_code = 0;
  }
  return 0;
}

int IP_TaskCloseSync(IP_Task *) {
  return 0;
}
