// Name server client.
//
// Invariants:
//  1. One request at a time: `RequestText`, `Buffer`, `Argv` and `Argc` are process-wide and
//     reply fields are valid only until the next request; lookups copy what they keep.
//  2. `Buffer` always holds a terminated text after an exchange: at most 1023 bytes are read.
//  3. ZorvekTask is null or an open connection; a failed open leaves it null for a retry, and a
//     connection found dead is replaced once per request.
#include "ipc/ip_zorvek.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_send.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "util/me_util.h"
#include "util/ut_lisp.h"

IP_Task *ZorvekTask = nullptr;

namespace {

constexpr const char *kControlPath = "/dev/zorvek/.control";
constexpr int kPathSize = 128;  // room for "/net/<node>/dev/zorvek/.control"
constexpr int kNodeNameSize = 128;
constexpr int kTaskFields = 7;  // name, domain, qname, node name, nd, pid, chid
constexpr int kNamesPage = 10;
constexpr int kInformSize = 20;  // 16-byte event (no notification), then the 32-bit value

char RequestText[IP_ZORVEK_BUFFER_SIZE];
char Buffer[IP_ZORVEK_BUFFER_SIZE];
char *Argv[IP_ZORVEK_MAX_FIELDS];
int Argc = 0;

// One exchange over ZorvekTask, opening it first when needed. A connection whose name server
// went away (EBADF: it was restarted) is opened anew and the request sent once more, so that a
// restart of the name server does not cut this process off for good.
int VSend(char *reply, int reply_size, const char *format, va_list args) {
  for (int attempt = 0;; attempt++) {
    if (ZorvekTask == nullptr && (ZorvekTask = IP_ZorvekConnect(nullptr)) == nullptr) return -1;
    va_list copy;
    va_copy(copy, args);
    int result = IP_ZorvekVSendTask(ZorvekTask, 1, reply, reply_size, format, copy);
    va_end(copy);
    if (result == 0 || errno != EBADF || attempt > 0) return result;
    IP_ZorvekClose(ZorvekTask);
  }
}

// Sends one request and parses its reply into Argc / Argv.
int Request(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = VSend(Buffer, sizeof Buffer, format, args);
  va_end(args);
  Argc = 0;
  if (result == 0) UT_LispParse(Buffer, IP_ZORVEK_MAX_FIELDS, &Argc, Argv);
  return result;
}

// Fills `task` from the fields of a reply: a seven-field task description gives 0; an error
// reply sets errno from its number; anything else is -1.
int TaskFromFields(int count, char **fields, IP_Task *task) {
  if (count != kTaskFields) {
    IP_ErrorNumber(count, fields);
    return -1;
  }
  IP_TaskZero(task);
  task->name = ME_Strsav(fields[0]);
  task->domain = ME_Strsav(fields[1]);
  task->qname = ME_Strsav(fields[2]);
  task->node_name = ME_Strsav(fields[3]);
  if (!task->name || !task->domain || !task->qname || !task->node_name) {
    IP_TaskFreeTexts(task);
    errno = ENOMEM;
    return -1;
  }
  task->nd = pf::netmgr_strtond(task->node_name, nullptr);
  // Without node naming every task is on this node.
  if (task->nd == -1 && errno == ENOTSUP) task->nd = 0;
  task->pid = static_cast<int32_t>(strtol(fields[5], nullptr, 0));
  task->chid = static_cast<int32_t>(strtol(fields[6], nullptr, 0));
  return 0;
}

}  // namespace

IP_Task *IP_ZorvekConnect(const char *node) {
  char path[kPathSize];
  int n = node == nullptr ? snprintf(path, sizeof path, "%s", kControlPath)
                          : snprintf(path, sizeof path, "/net/%s%s", node, kControlPath);
  if (n < 0 || n >= kPathSize) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = pf::open(path, O_RDWR | O_CLOEXEC);
  if (fd == -1) return nullptr;
  IP_Task *task = IP_TaskCreate(0, 0, 0, "zorvek", nullptr, "zorvek", 0, 0);
  if (task == nullptr) {
    pf::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  task->coid = fd;
  return task;
}

int IP_ZorvekClose(IP_Task *task) {
  if (task == nullptr) {
    printf("Error: No task for IP_ZorvekClose\n");
    return 0;
  }
  if (task->coid != -1) pf::close(task->coid);
  task->coid = -1;
  if (task == ZorvekTask) ZorvekTask = nullptr;
  IP_TaskDestroy(task);
  return 0;
}

int IP_ZorvekVSendTask(IP_Task *task, int, char *reply, int reply_size, const char *format,
                       va_list args) {
  if (task == nullptr || task->coid == -1) {
    errno = ESRCH;
    return -1;
  }
  if (reply == nullptr || reply_size < 1) {
    errno = EINVAL;
    return -1;
  }
  if (UT_VLispString(RequestText, sizeof RequestText, format, args) != 0) {
    errno = ENOMEM;
    return -1;
  }
  const int length = static_cast<int>(strlen(RequestText)) + 1;
  if (pf::write(task->coid, RequestText, length) < 0) return -1;
  // Keep room for the terminator: the reply is parsed as text.
  const int got = static_cast<int>(pf::read(task->coid, reply, reply_size - 1));
  if (got < 0) return -1;
  reply[got] = '\0';
  return 0;
}

int IP_ZorvekSendTask(IP_Task *task, int reserved, char *reply, int reply_size, const char *format,
                      ...) {
  va_list args;
  va_start(args, format);
  int result = IP_ZorvekVSendTask(task, reserved, reply, reply_size, format, args);
  va_end(args);
  return result;
}

int IP_ZorvekSend(int, char *reply, int reply_size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = VSend(reply, reply_size, format, args);
  va_end(args);
  return result;
}

IP_Task *IP_ZorvekQueryZorvek() {
  return ZorvekTask;
}

int IP_ErrorNumber(int count, char **fields) {
  if (fields == nullptr || count == 0) return -1;
  if (strcmp(fields[0], "error") != 0) return 0;
  if (count > 1) {
    int number = static_cast<int>(strtol(fields[1], nullptr, 0));
    if (number != 0) errno = number;
  }
  return -1;
}

int IP_ZorvekTaskFromReply(char *reply, IP_Task *task) {
  int count = 0;
  char *fields[IP_ZORVEK_MAX_FIELDS];
  UT_LispParse(reply, IP_ZORVEK_MAX_FIELDS, &count, fields);
  return TaskFromFields(count, fields, task);
}

int IP_ZorvekLookup(const char *name, IP_Task *task) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Request("(find %s)", name) != 0) return -1;
  if (task == nullptr) return 0;
  return TaskFromFields(Argc, Argv, task);
}

int IP_ZorvekLookupId(int32_t nd, int32_t pid, int32_t chid, IP_Task *task) {
  if (task == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Request("(findid %d %d %d)", nd, pid, chid) != 0) return -1;
  return TaskFromFields(Argc, Argv, task);
}

int IP_ZorvekAdd(const char *name, const char *domain, const char *qname, int32_t nd, int32_t pid,
                 int32_t chid) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (pid == 0) pid = getpid();
  if (chid == 0) chid = IP_GetChannelID();
  if (domain == nullptr) domain = IP_TaskDefaultDomain();
  if (qname == nullptr) qname = "";
  if (Request("(add %s %s %s \"%d\" %d %d %d)", name, domain, qname, nd, nd, pid, chid) != 0)
    return -1;
  return IP_ErrorNumber(Argc, Argv);
}

int IP_ZorvekSetDomain(IP_Task *task, const char *domain) {
  if (domain == nullptr) domain = IP_TaskDefaultDomain();
  if (task->domain != nullptr && strcmp(task->domain, domain) == 0) return 0;
  if (IP_TaskSetDomain(task, domain) != 0) return -1;
  if (task->name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Request("(domain %s %s)", task->name, task->domain) != 0) return -1;
  return IP_ErrorNumber(Argc, Argv);
}

int IP_ZorvekRemove(const char *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Request("(remove %s)", name) != 0) return -1;
  return IP_ErrorNumber(Argc, Argv);
}

int IP_ZorvekQueryNameCount() {
  if (Request("(count)") != 0) return -1;
  if (IP_ErrorNumber(Argc, Argv) == -1) return -1;
  return atoi(Argv[0]);
}

int IP_ZorvekQueryNames(char **names, int max) {
  int n = 0;
  while (n < max) {
    if (Request("(names %d %d)", n, n + kNamesPage - 1) != 0) break;
    if (Argc == 0 || strcmp(Argv[0], "error") == 0) break;
    for (int i = 0; i < Argc && n < max; i++) {
      char *copy = strdup(Argv[i]);
      if (copy == nullptr) return n;
      names[n++] = copy;
    }
  }
  return n;
}

int IP_ZorvekInform(IP_Task *) {
  if (ZorvekTask == nullptr) return ESRCH;
  unsigned char data[kInformSize] = {};
  IP_PutLE32(data + 16, IP_ZORVEK_INFORM_VALUE);
  return pf::devctl(ZorvekTask->coid, IP_ZORVEK_INFORM, data, sizeof data, nullptr);
}

int IP_ZorvekInitMyself(IP_Task *task) {
  if (task == nullptr) return -1;
  if (IP_ZorvekAdd(task->name, task->domain, task->qname, task->nd, task->pid, task->chid) != 0)
    return -1;
  return IP_ZorvekInform(task);
}

IP_Task *IP_ZorvekInit(const char *name, const char *domain, const char *qname, int32_t queue_size,
                       int) {
  IP_Task *task = IP_TaskCreateMe(IP_GetChannelID(), name, domain, qname, queue_size);
  if (task == nullptr) {
    IPTaskMyself = nullptr;
    return nullptr;
  }
  if (IP_ZorvekInitMyself(task) == -1) {
    const int error = errno;
    IP_TaskDestroy(task);
    IPTaskMyself = nullptr;
    errno = error;
    return nullptr;
  }
  return task;
}

int IP_ZorvekReattach(IP_Task *task) {
  char *name = task->name;
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  IP_TaskCloseSync(task);
  IP_TaskCloseAsync(task);
  // The connection to the server that went away is let go, not just forgotten: a reattach
  // after every restart of a server must leak nothing.
  if (task->coid != -1 && !IP_IsOwnConnection(task->coid)) pf::ConnectDetach(task->coid);
  ME_Free(task->domain);
  ME_Free(task->qname);
  ME_Free(task->node_name);
  IP_TaskZero(task);
  if (IP_ZorvekLookup(name, task) == 0) {
    ME_Free(name);
    return 0;
  }
  task->name = name;
  return -1;
}

IP_Task *IP_ZorvekLookupName(const char *name) {
  IP_Task *task = IP_TaskNew();
  if (task == nullptr) return nullptr;
  if (IP_ZorvekLookup(name, task) != 0) {
    const int error = errno;
    IP_TaskDestroy(task);
    errno = error;
    return nullptr;
  }
  return task;
}

int IP_ZorvekPackTaskInfo(char *text, int size, const char *prefix, const char *name,
                          const char *domain, const char *qname, int32_t nd, int32_t pid,
                          int32_t chid) {
  char node[kNodeNameSize];
  if (pf::netmgr_ndtostr(0, nd, node, sizeof node) == -1) snprintf(node, sizeof node, "unknown");
  if (UT_LispString(text, size, "(%a%a%s %s %s %s %d %d %d)\n", prefix ? prefix : "",
                    prefix ? " " : "", name ? name : "", domain ? domain : "default",
                    qname ? qname : "", node, nd, pid, chid) != 0) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}
