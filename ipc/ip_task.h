// Task records: everything needed to reach a task (its address, names, connection and queue),
// the record of the own process and the process-wide task table of known tasks.
// Used by the sending, naming and receiving modules and by the point server client.
#pragma once

#include <cstdint>

struct UT_Array;

constexpr int32_t IP_TASK_ASYNC = 0x1000;   // an asynchronous queue is in use
constexpr int32_t IP_TASK_QREAD = 0x0100;   // own queue, opened for reading, created if missing
constexpr int32_t IP_TASK_QWRITE = 0x0001;  // another task's queue, opened for writing
constexpr int IP_TASK_DEFAULT_QUEUE_SIZE = 100;  // own queue size when the creator passes 0
constexpr int IP_TASK_TABLE_STEP = 16;           // growth step of the task table

struct IP_Task {
  int32_t nd;           // node of the task as seen from this node; 0 is this node
  int32_t pid;          // process id
  int32_t chid;         // channel on which the task receives
  char *node_name;      // owned; node name reported by the name server, or null
  int32_t coid;         // connection for synchronous sends, -1 while not connected
  char *qname;          // owned; name of the task's queue on the queue server, or null
  int32_t queue;        // descriptor of the opened queue, -1 while none
  int32_t pulse_code;   // pulse code announcing input on the own queue, 0 while none
  int32_t queue_size;   // size used when the own queue is (re)opened for reading
  int32_t async_flags;  // IP_TASK_ASYNC plus IP_TASK_QREAD or IP_TASK_QWRITE
  char *domain;         // owned; group of tasks the task belongs to
  int32_t user_value;   // creator's value, copied by IP_TaskCopy (the client's security level)
  char *name;           // owned; key under which the name server knows the task
  int32_t user_data;    // creator's value, not copied by IP_TaskCopy
  int32_t remote_nd;    // this node as seen from the task's node; set on connect
};

// The own process's record (set by IP_TaskCreateMe), null before.
extern IP_Task *IPTaskMyself;
// Known tasks in the order they were added; created on first IP_TaskIntern. Does not own them.
extern UT_Array *TaskTable;

// New empty record (IP_TaskZero applied); null with ENOMEM when memory runs out.
IP_Task *IP_TaskNew();
// Sets every field to its empty value (coid and queue -1). Frees nothing.
IP_Task *IP_TaskZero(IP_Task *task);
// Fills a fresh record: address, copies of the names ("unnamed", "default" for null), values.
// Null with ENOMEM when a copy cannot be made (the record then holds no texts).
IP_Task *IP_TaskSetInfo(IP_Task *task, int32_t nd, int32_t pid, int32_t chid, const char *name,
                        const char *domain, const char *qname, int32_t user_value,
                        int32_t user_data);
// IP_TaskNew + IP_TaskSetInfo; null with ENOMEM, nothing left allocated.
IP_Task *IP_TaskCreate(int32_t nd, int32_t pid, int32_t chid, const char *name, const char *domain,
                       const char *qname, int32_t user_value, int32_t user_data);
// Unconnected copy without queue, node name or user_data; not in the table.
IP_Task *IP_TaskCopy(const IP_Task *task);
// Record of the own process on its receive channel (chid 0: the process channel) with its own
// queue `qname` opened for reading (queue_size 0: 100) and armed. Sets IPTaskMyself.
// Null when the channel, the connection or the record cannot be made. A queue that cannot be
// opened leaves the task without a queue (queue -1) but does not fail.
IP_Task *IP_TaskCreateMe(int32_t chid, const char *name, const char *domain, const char *qname,
                         int32_t queue_size);
// Frees name, domain, qname and node_name and sets them null; nothing else changes.
void IP_TaskFreeTexts(IP_Task *task);
// Closes the queue, takes the record out of the table, frees its texts and the record.
void IP_TaskDestroy(IP_Task *task);

const char *IP_TaskDefaultDomain();  // "default"
// Replaces the domain with a copy (of "default" for null). -1 ENOMEM keeps the old one.
int IP_TaskSetDomain(IP_Task *task, const char *domain);
// Replaces the queue name (may be the record's own text) and reopens the queue in the same mode
// when one was in use; null clears the name and async_flags. -1 when the reopen or the copy
// fails.
int IP_TaskSetQname(IP_Task *task, const char *qname);

// Task table (ip_find).
// Appends the record unless one with the same address is there; the record, or null.
IP_Task *IP_TaskIntern(IP_Task *task);
// Removes the record (by identity); the record, or null when it was not in the table.
IP_Task *IP_TaskUnintern(IP_Task *task);
// First record in table order with this name / address (nd compared on its low 16 bits).
IP_Task *IP_TaskFindName(const char *name);
IP_Task *IP_TaskFindID(int32_t nd, int32_t pid, int32_t chid);
// Orders by nd, pid, chid (signed); the difference of the first field that differs, else 0.
int IP_pfTaskComp(const IP_Task *a, const IP_Task *b);
