// Name server client: one expression text request and one reply per call over the name
// server's control file "/dev/zorvek/.control"; registration of the own task at start-up and
// lookups of other tasks by name or address. One request at a time (static buffers).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ipc/ip_task.h"

constexpr int IP_ZORVEK_BUFFER_SIZE = 1024;        // request text and reply, each
constexpr int IP_ZORVEK_MAX_FIELDS = 64;           // fields parsed from a reply
constexpr uint32_t IP_ZORVEK_INFORM = 0x80147B03;  // to device, 20 bytes, class 0x7B, command 3
constexpr int32_t IP_ZORVEK_INFORM_VALUE = 0x1C0;

// Connection to the name server of this node; null until the first request opens it.
extern IP_Task *ZorvekTask;

// Opens "/dev/zorvek/.control" (or "/net/<node>/dev/zorvek/.control"); the connection record
// holds the descriptor in `coid`. Null with errno of the open (ENAMETOOLONG for a long node).
IP_Task *IP_ZorvekConnect(const char *node);
// Closes and destroys a connection record (ZorvekTask becomes null when it is that one).
int IP_ZorvekClose(IP_Task *task);
// One request and its reply (at most reply_size - 1 bytes, always terminated).
// -1 ESRCH: no connection; ENOMEM: the request does not fit in 1024 bytes.
int IP_ZorvekVSendTask(IP_Task *task, int reserved, char *reply, int reply_size, const char *format,
                       va_list args);
int IP_ZorvekSendTask(IP_Task *task, int reserved, char *reply, int reply_size, const char *format,
                      ...);
// The same over ZorvekTask, opening it first when needed.
int IP_ZorvekSend(int reserved, char *reply, int reply_size, const char *format, ...);
IP_Task *IP_ZorvekQueryZorvek();

// -1 for no fields or an "error" reply (errno = its nonzero number, when given); else 0.
int IP_ErrorNumber(int count, char **fields);

// Parses a lookup reply in place into `task` (a record holding no texts): 0 for a task
// description of seven fields; -1 otherwise, with errno from an "(error N)" reply.
int IP_ZorvekTaskFromReply(char *reply, IP_Task *task);
// Fills `task` (a record holding no texts, or null to only ask) from the task named `name`.
int IP_ZorvekLookup(const char *name, IP_Task *task);
int IP_ZorvekLookupId(int32_t nd, int32_t pid, int32_t chid, IP_Task *task);
// Registers a task (pid 0: own pid, chid 0: process channel, domain null: "default").
int IP_ZorvekAdd(const char *name, const char *domain, const char *qname, int32_t nd, int32_t pid,
                 int32_t chid);
int IP_ZorvekSetDomain(IP_Task *task, const char *domain);
int IP_ZorvekRemove(const char *name);
// Number of registered names, or -1.
int IP_ZorvekQueryNameCount();
// Stores up to `max` registered names (each strdup'ed; the caller frees them); their count.
int IP_ZorvekQueryNames(char **names, int max);

// The inform request over ZorvekTask; 0 or the error number devctl gave.
int IP_ZorvekInform(IP_Task *task);
// Add request for the record, then the inform request; -1 when null or the add fails.
int IP_ZorvekInitMyself(IP_Task *task);
// Creates the own task record (IP_TaskCreateMe) and registers it. Null (and IPTaskMyself null)
// when the record cannot be made or the registration fails.
IP_Task *IP_ZorvekInit(const char *name, const char *domain, const char *qname, int32_t queue_size,
                       int reserved);
// Looks a known task up again by its name, into the same record, after detaching its old
// connection. 0 / -1 (the record then holds only its name).
int IP_ZorvekReattach(IP_Task *task);
// A fresh record (not in the table) filled by a lookup of `name`, or null.
IP_Task *IP_ZorvekLookupName(const char *name);
// Writes a task description "(name domain qname node nd pid chid)\n", with `prefix` as first
// field when given. -1 ENOMEM when it does not fit.
int IP_ZorvekPackTaskInfo(char *text, int size, const char *prefix, const char *name,
                          const char *domain, const char *qname, int32_t nd, int32_t pid,
                          int32_t chid);
