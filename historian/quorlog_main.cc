// quorlog, the historian: records the ten built-in points of the "default" domain. Start-up
// makes the history set, registers "quorlog" on the name server with its own queue, subscribes
// every point at the point server and opens today's data files; then one loop receives point
// reports from the queue and client requests, and answers the requests in the same buffer.
//
// Start-up and loop:
//  1. Every directory of the store is checked for writing before anything registers: a
//     historian that could not store what it receives does not start.
//  2. SIGTERM and SIGINT only mark the stop and wake the receive; the loop flushes every
//     history and ends, so an ordinary stop loses no sample.
//  3. Each handled message is cut at the bytes actually received.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "historian/quorlog.h"
#include "historian/request.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"
#include "util/me_util.h"

int32_t register_historian(history_set *set, IP_Msg **msg_out, IP_Task **task_out);

namespace {

constexpr const char *kTaskName = "quorlog";
constexpr const char *kQueueFormat = "sc/wait%d";
constexpr int32_t kBufSize = 200;
constexpr int kExitRegistration = 1;
constexpr int kExitStore = 1;
constexpr int kExitUnsupported = -1;

// The configured points, in the order their histories are made.
constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};

volatile sig_atomic_t StopSignal = 0;
int StopPipe[2] = {-1, -1};

// The byte in the pipe wakes a receive that blocked just after the loop looked at StopSignal.
void OnStop(int signo) {
  StopSignal = signo;
  const int saved = errno;
  const char byte = 1;
  if (write(StopPipe[1], &byte, 1) < 0) {
    // The pipe is full: a stop is waiting there already.
  }
  errno = saved;
}

// Without SA_RESTART, so a blocking send during start-up returns instead of hanging on.
void InstallStopHandler() {
  if (pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("quorlog: pipe");
    exit(1);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A data file that reaches a file size limit fails its write (EFBIG), which is reported and
  // keeps the samples in memory; the signal's default action would end the process instead.
  signal(SIGXFSZ, SIG_IGN);
}

// Creates and removes a file in dir: the only sure test that samples can be stored there.
bool CanWrite(const char *dir) {
  std::string probe = std::string(dir) + "/.quorlog-probe-XXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

void CheckWritable(const char *dir) {
  if (CanWrite(dir)) return;
  fprintf(stderr, "quorlog: the histories directory %s cannot be created or written: %s\n", dir,
          strerror(errno));
  exit(kExitStore);
}

// Writes every history to disk; 0 when all of it reached the files.
int32_t FlushAll(history_set *set) {
  int32_t result = 0;
  for (int32_t i = 0; i < set->hist_count; i++) result |= flush(&set->hist_list[i]);
  return result;
}

[[noreturn]] void StopOnSignal(history_set *set) {
  printf("quorlog: stopping on signal %d\n", static_cast<int>(StopSignal));
  if (FlushAll(set) != 0) {
    fprintf(stderr, "quorlog: not every sample could be written at the stop\n");
    exit(1);
  }
  exit(0);
}

// Data bytes of the received message: what the header claims, cut at what arrived.
int32_t ReceivedData(const IP_Msg *msg, const IP_MsgInfo *info) {
  int32_t arrived = std::max(0, info->received - IP_MSG_HEADER_SIZE);
  uint32_t claimed = IP_HeaderLength(msg->header);
  return claimed < static_cast<uint32_t>(arrived) ? static_cast<int32_t>(claimed) : arrived;
}

void DrainStopPipe() {
  char bytes[64];
  while (read(StopPipe[0], bytes, sizeof bytes) > 0) {
  }
}

[[noreturn]] void ReceiveLoop(history_set *set, IP_Task *me, IP_Msg *msg) {
  for (;;) {
    if (StopSignal != 0) StopOnSignal(set);
    IP_MsgInfo info{};
    switch (IP_Receive(me, msg, &info)) {
      case IP_KIND_QUEUE:
        process_point_change(set, info.msg_type, IP_MsgData(msg), ReceivedData(msg, &info));
        break;
      case IP_KIND_MESSAGE: {
        request_reply r = process_request(set, IP_MsgData(msg), ReceivedData(msg, &info));
        IP_MsgBrevan(msg, r.data, r.length, 0, r.status);
        IP_MsgInfoReply(&info, msg);
        if (r.end_process) exit(kExitUnsupported);
        break;
      }
      case IP_KIND_FOREIGN: {
        request_reply r = process_foreign();
        IP_MsgInfoReplyRaw(&info, r.data, r.length);
        break;
      }
      case IP_KIND_FD:
        if (info.detail == StopPipe[0]) DrainStopPipe();
        break;
      default:
        break;
    }
  }
}

}  // namespace

int32_t register_historian(history_set *set, IP_Msg **msg_out, IP_Task **task_out) {
  IP_Msg *msg = IP_MsgCreate(nullptr, IP_MsgDefaultSize(), 0);
  if (msg == nullptr) {
    fprintf(stderr, "quorlog: out of memory for the message buffer\n");
    exit(1);
  }
  char qname[32];
  snprintf(qname, sizeof qname, kQueueFormat, static_cast<int>(getpid()));
  IP_Task *me = IP_ZorvekInit(kTaskName, nullptr, qname, 0, 0);
  if (me == nullptr) {
    printf("IP_ZorvekInit () failed: are brumel and zorvek running?\n");
    exit(kExitRegistration);
  }
  for (int32_t i = 0; i < set->hist_count; i++) {
    history *h = &set->hist_list[i];
    PT_Point point{};
    point.name = h->point_name;
    int status = VX_RegisterPoint(me, &point, msg);
    if (status != 0) printf("Register point failed: %d\n", status);
    process_history(h, &point);
    if (point.type == PT_STRING) ME_Free(point.value.str);
  }
  *msg_out = msg;
  *task_out = me;
  return 0;
}

int main() {
  // The log of a node is a file: each message should be there when it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  InstallStopHandler();

  history_set_init(&histories, history_base_dir(), kBufSize);
  CheckWritable(histories.hist_dir);
  for (const char *name : kPoints) add_history(&histories, name);
  for (int32_t i = 0; i < histories.hist_count; i++)
    CheckWritable(histories.hist_list[i].file_list->dir);

  IP_Msg *registration_msg = nullptr;
  IP_Task *me = nullptr;
  register_historian(&histories, &registration_msg, &me);

  for (int32_t i = 0; i < histories.hist_count; i++) {
    enum_history(&histories.hist_list[i]);
    start_new_file(&histories.hist_list[i]);  // -1 when today's file goes on: nothing to do
  }

  IP_Msg *msg = IP_MsgCreate(nullptr, IP_MsgDefaultSize(), 0);
  if (msg == nullptr) {
    fprintf(stderr, "quorlog: out of memory for the message buffer\n");
    exit(1);
  }
  if (IP_AddFDHandler(StopPipe[0]) < 0) {
    fprintf(stderr, "quorlog: cannot watch the stop pipe: %s\n", strerror(errno));
    exit(1);
  }
  fprintf(stderr, "quorlog: ready, %d points, histories in %s\n",
          static_cast<int>(histories.hist_count), histories.hist_dir);
  ReceiveLoop(&histories, me, msg);
}
