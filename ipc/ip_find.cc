// The task table: known tasks in the order they were added, searched linearly.
//
// Invariants:
//  1. No two records in the table share an address (nd on its low 16 bits, pid, chid).
//  2. The table does not own its records; IP_TaskDestroy takes a record out before freeing it.
#include <cerrno>
#include <cstring>

#include "ipc/ip_task.h"
#include "util/ut_array.h"

UT_Array *TaskTable = nullptr;

namespace {

bool SameNode(int32_t a, int32_t b) {
  return ((a ^ b) & 0xFFFF) == 0;
}

IP_Task *Slot(int i) {
  return static_cast<IP_Task *>(TaskTable->elements[i]);
}

int Compare(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int>(d);
}

}  // namespace

IP_Task *IP_TaskFindID(int32_t nd, int32_t pid, int32_t chid) {
  if (TaskTable == nullptr) return nullptr;
  for (int i = 0; i < TaskTable->count; i++) {
    IP_Task *task = Slot(i);
    if (SameNode(task->nd, nd) && task->pid == pid && task->chid == chid) return task;
  }
  return nullptr;
}

IP_Task *IP_TaskFindName(const char *name) {
  if (TaskTable == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < TaskTable->count; i++) {
    IP_Task *task = Slot(i);
    if (task->name != nullptr && strcmp(task->name, name) == 0) return task;
  }
  return nullptr;
}

IP_Task *IP_TaskIntern(IP_Task *task) {
  if (TaskTable == nullptr) {
    TaskTable = UT_ArrayCreate(IP_TASK_TABLE_STEP);
    if (TaskTable == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  if (IP_TaskFindID(task->nd, task->pid, task->chid) != nullptr) return nullptr;
  if (UT_ArrayAdd(TaskTable, task, -1) != 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return task;
}

IP_Task *IP_TaskUnintern(IP_Task *task) {
  if (TaskTable == nullptr) return nullptr;
  for (int i = 0; i < TaskTable->count; i++) {
    if (Slot(i) == task) return static_cast<IP_Task *>(UT_ArrayRemove(TaskTable, i));
  }
  return nullptr;
}

int IP_pfTaskComp(const IP_Task *a, const IP_Task *b) {
  if (a->nd != b->nd) return Compare(a->nd, b->nd);
  if (a->pid != b->pid) return Compare(a->pid, b->pid);
  return Compare(a->chid, b->chid);
}
