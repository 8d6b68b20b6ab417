// Task records and the own task.
//
// Invariants:
//  1. Every text field is null or a copy owned by the record (freed by IP_TaskDestroy).
//  2. queue >= 0 exactly while a queue is open; pulse_code != 0 while the record holds a code.
//  3. async_flags keep the open mode of the last queue even after IP_TaskCloseAsync, so that
//     IP_TaskSetQname can reopen in the same mode.
#include "ipc/ip_task.h"

#include <unistd.h>

#include <cerrno>

#include "ipc/ip_conn.h"
#include "ipc/ip_send.h"
#include "util/me_util.h"

IP_Task *IPTaskMyself = nullptr;

namespace {

constexpr const char *kDefaultDomain = "default";
constexpr const char *kUnnamed = "unnamed";

}  // namespace

void IP_TaskFreeTexts(IP_Task *task) {
  ME_Free(task->name);
  ME_Free(task->domain);
  ME_Free(task->qname);
  ME_Free(task->node_name);
  task->name = task->domain = task->qname = task->node_name = nullptr;
}

IP_Task *IP_TaskZero(IP_Task *task) {
  task->nd = 0;
  task->pid = 0;
  task->chid = 0;
  task->node_name = nullptr;
  task->coid = -1;
  task->qname = nullptr;
  task->queue = -1;
  task->pulse_code = 0;
  task->queue_size = 0;
  task->async_flags = 0;
  task->domain = nullptr;
  task->user_value = 0;
  task->name = nullptr;
  task->user_data = 0;
  task->remote_nd = 0;
  return task;
}

IP_Task *IP_TaskNew() {
  auto *task = static_cast<IP_Task *>(ME_Malloc(sizeof(IP_Task)));
  if (task == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return IP_TaskZero(task);
}

const char *IP_TaskDefaultDomain() {
  return kDefaultDomain;
}

int IP_TaskSetDomain(IP_Task *task, const char *domain) {
  char *copy = ME_Strsav(domain != nullptr ? domain : kDefaultDomain);
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  ME_Free(task->domain);
  task->domain = copy;
  return 0;
}

int IP_TaskSetQname(IP_Task *task, const char *qname) {
  const int32_t flags = task->async_flags;
  // Copy first: `qname` may be the record's own text, which is freed below.
  char *copy = nullptr;
  if (qname != nullptr && (copy = ME_Strsav(qname)) == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  ME_Free(task->qname);
  task->qname = nullptr;
  IP_TaskCloseAsync(task);
  if (copy == nullptr) {
    task->async_flags = 0;
    return 0;
  }
  task->qname = copy;
  if (!(flags & IP_TASK_ASYNC)) return 0;
  int queue = (flags & IP_TASK_QWRITE) ? IP_TaskInitAsyncWrites(task)
                                       : IP_TaskInitAsync(task, nullptr, task->queue_size);
  return queue < 0 ? -1 : 0;
}

IP_Task *IP_TaskSetInfo(IP_Task *task, int32_t nd, int32_t pid, int32_t chid, const char *name,
                        const char *domain, const char *qname, int32_t user_value,
                        int32_t user_data) {
  task->nd = nd;
  task->pid = pid;
  task->chid = chid;
  task->name = ME_Strsav(name != nullptr ? name : kUnnamed);
  if (task->name == nullptr || IP_TaskSetDomain(task, domain) != 0 ||
      IP_TaskSetQname(task, qname) != 0) {
    IP_TaskFreeTexts(task);
    errno = ENOMEM;
    return nullptr;
  }
  task->user_value = user_value;
  task->user_data = user_data;
  return task;
}

IP_Task *IP_TaskCreate(int32_t nd, int32_t pid, int32_t chid, const char *name, const char *domain,
                       const char *qname, int32_t user_value, int32_t user_data) {
  IP_Task *task = IP_TaskNew();
  if (task == nullptr) return nullptr;
  if (IP_TaskSetInfo(task, nd, pid, chid, name, domain, qname, user_value, user_data) == nullptr) {
    ME_Free(task);
    return nullptr;
  }
  return task;
}

IP_Task *IP_TaskCopy(const IP_Task *task) {
  return IP_TaskCreate(task->nd, task->pid, task->chid, task->name, task->domain, task->qname,
                       task->user_value, 0);
}

IP_Task *IP_TaskCreateMe(int32_t chid, const char *name, const char *domain, const char *qname,
                         int32_t queue_size) {
  if (chid == 0) chid = IP_GetChannelID();
  const int32_t coid = IP_GetConnectionID();
  // Without a channel or a connection the task could neither receive nor be told of its queue.
  if (chid == -1 || coid == -1) return nullptr;
  if (queue_size == 0) queue_size = IP_TASK_DEFAULT_QUEUE_SIZE;
  IP_Task *task = IP_TaskCreate(0, getpid(), chid, name, domain, qname, 0, 0);
  if (task == nullptr) return nullptr;
  task->coid = coid;
  task->queue_size = queue_size;
  // A queue that cannot be opened leaves the task without one; that is not a failure.
  IP_TaskInitAsync(task, nullptr, queue_size);
  IPTaskMyself = task;
  return task;
}

void IP_TaskDestroy(IP_Task *task) {
  if (task == nullptr) return;
  IP_TaskCloseAsync(task);
  IP_TaskCloseSync(task);
  IP_TaskUnintern(task);
  IP_TaskFreeTexts(task);
  ME_Free(task);
}
