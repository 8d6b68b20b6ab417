// quorlog, the historian: records the points of its configuration file (without one, the ten
// built-in points of the "default" domain). Start-up reads the configuration, makes the history
// set, registers "quorlog" on the name server with its own queue, subscribes every point at the
// point server and opens today's data files; then one loop receives point reports from the queue
// and client requests, and answers the requests in the same buffer.
//
// Start-up and loop:
//  1. Every directory of the store is checked for writing before anything registers: a
//     historian that could not store what it receives does not start.
//  2. SIGTERM and SIGINT arrive as input of a watched descriptor, never as an interruption;
//     the loop then stores what its queue holds, flushes every history and ends, so an
//     ordinary stop loses no sample.
//  3. Each handled message is cut at the bytes actually received.
//  4. The queue lives in the queue server. When that server ends, its connection reports end of
//     input: the queue and the point server's subscription to it are gone. The loop then tries
//     every second to make the queue anew and, once a queue server serves again, subscribes
//     every point again, so a restart of the queue server does not stop capture for good.
//     A subscription that fails (its point server is down) is tried again every 2 s until it
//     succeeds, and every point of a point server that registered anew is subscribed again:
//     started without its state, it would never report to the historian.
//  5. SIGHUP arrives the same way and re-reads the configuration between two items of the loop,
//     so a reload never cuts a request or a report in half.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "historian/hist_points.h"
#include "historian/protocol.h"
#include "historian/quorlog.h"
#include "historian/quorlog_points.h"
#include "historian/request.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_pulse.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "pointclient/vx_parse.h"
#include "util/me_util.h"
#include "util/ut_service.h"
#include "util/ut_stop.h"

int32_t register_historian(history_set *set, IP_Msg **msg_out, IP_Task **task_out);

namespace {

constexpr const char *kTaskName = "quorlog";
constexpr const char *kQueueFormat = "sc/wait%d";
constexpr int32_t kBufSize = 200;
constexpr int kExitRegistration = 1;
constexpr int kExitStore = 1;
constexpr int kExitUnsupported = -1;
// At a stop, at most this many waiting items are still handled: a steady stream of reports
// must not keep the process from ending.
constexpr int32_t kMaxDrained = 100000;

int StopSignal = 0;        // the signal that asked for the stop, 0 while none did
bool ReloadAsked = false;  // a SIGHUP came and the configuration was not read again yet
int SignalFd = -1;
quorlog_options Options;

// SIGTERM, SIGINT and SIGHUP are blocked and read from a descriptor that the receive watches:
// they never interrupt a call half-way (a queue read cut by a signal would lose its report),
// and one that comes while the loop is busy wakes the next receive.
void BlockStopSignals() {
  if ((SignalFd = UT_StopSignalFdWith(SIGHUP)) < 0) {
    perror("quorlog: signalfd");
    exit(1);
  }
  signal(SIGPIPE, SIG_IGN);
  // A data file that reaches a file size limit fails its write (EFBIG), which is reported and
  // keeps the samples in memory; the signal's default action would end the process instead.
  signal(SIGXFSZ, SIG_IGN);
}

void ReadStopSignal() {
  if (const int signal_number = UT_ReadSignals(SignalFd, SIGHUP, &ReloadAsked);
      signal_number != 0) {
    StopSignal = signal_number;
  }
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

// The answer to a request that a client of another user may not make.
constexpr char kRefused[] = "ERROR";

// Data bytes of the received message: what the header claims, cut at what arrived.
int32_t ReceivedData(const IP_Msg *msg, const IP_MsgInfo *info) {
  int32_t arrived = std::max(0, info->received - IP_MSG_HEADER_SIZE);
  uint32_t claimed = IP_HeaderLength(msg->header);
  return claimed < static_cast<uint32_t>(arrived) ? static_cast<int32_t>(claimed) : arrived;
}

// Subscribes every history's point at the point server and stores the current value that
// each subscription brings as the point's sample. The number of failures.
int32_t SubscribePoints(history_set *set, IP_Task *me, IP_Msg *msg) {
  std::vector<int32_t> recording;
  for (int32_t i = 0; i < set->hist_count; i++) {
    if (set->hist_list[i].recording) recording.push_back(i);
  }
  return subscribe_points(set, recording, me, msg);
}

// Acts on one received item of the given kind.
void Dispatch(history_set *set, IP_Msg *msg, const IP_MsgInfo *info) {
  switch (info->kind) {
    case IP_KIND_QUEUE:
      process_point_change(set, info->msg_type, IP_MsgData(msg), ReceivedData(msg, info));
      break;
    case IP_KIND_MESSAGE: {
      // Clients of another user (members of the node's group) read; they neither delete data
      // files nor end the historian with an unsupported request.
      const bool owner = pf::ClientIsOwner(info->platform_info.scoid);
      const int32_t length = ReceivedData(msg, info);
      const char *word = request_word(IP_MsgData(msg), length);
      if (!owner && word != nullptr && strcmp(word, hs::kWordDeleteOldFiles) == 0) {
        printf(UT_LOG_WARNING "quorlog: %s of another user refused\n", hs::kWordDeleteOldFiles);
        IP_MsgBrevan(msg, kRefused, sizeof kRefused, 0, 0);
        IP_MsgInfoReply(info, msg);
        break;
      }
      set->requester = info->platform_info.pid;  // the sender as the kernel names it
      request_reply r = process_request(set, IP_MsgData(msg), length);
      IP_MsgBrevan(msg, r.data, r.length, 0, r.status);
      IP_MsgInfoReply(info, msg);
      if (r.end_process && owner) exit(kExitUnsupported);
      if (r.end_process)
        printf(UT_LOG_WARNING
               "quorlog: the unsupported request came from another user: "
               "the historian goes on\n");
      break;
    }
    case IP_KIND_FOREIGN: {
      request_reply r = process_foreign();
      IP_MsgInfoReplyRaw(info, r.data, r.length);
      break;
    }
    case IP_KIND_FD:
      if (info->detail == SignalFd) ReadStopSignal();
      break;
    default:
      break;
  }
}

// Reports already in the queue are stored too, announced or not, then every history goes to
// disk.
[[noreturn]] void StopOnSignal(history_set *set, IP_Task *me, IP_Msg *msg) {
  UT_NotifyStopping();
  printf("quorlog: stopping on signal %d\n", StopSignal);
  for (int32_t i = 0; i < kMaxDrained && me->queue >= 0; i++) {
    int got = IP_QueueReadMsg(me->queue, msg);
    if (got < 0 && errno == EMSGSIZE) continue;  // refused whole, never stored cut
    if (got < 0) break;
    msg->header[got] = '\0';
    IP_MsgInfo info{};
    info.kind = IP_KIND_QUEUE;
    info.msg_type = IP_HeaderType(msg->header);
    info.received = got;
    Dispatch(set, msg, &info);
  }
  if (flush_all(set) != 0) {
    fprintf(stderr, "quorlog: not every sample could be written at the stop\n");
    exit(1);
  }
  exit(0);
}

constexpr long kQueueRetrySeconds = 1;
int QueueRetryCode = 0;
int QueueRetryTimer = -1;

void WatchQueue(IP_Task *me) {
  if (me->queue >= 0 && IP_AddFDHandler(me->queue) < 0)
    fprintf(stderr, "quorlog: cannot watch the queue %s: %s\n", me->qname, strerror(errno));
}

// Handles the end of the queue server and the retries after it (invariant 4). True when the
// item was one of these.
bool QueueServerEvent(history_set *set, IP_Task *me, IP_Msg *msg, const IP_MsgInfo *info) {
  if (info->kind == IP_KIND_FD && me->queue >= 0 && info->detail == me->queue) {
    printf(UT_LOG_WARNING
           "quorlog: the queue server went away; queue %s is made anew when one serves again\n",
           me->qname);
    IP_RemoveFDHandler(me->queue);
    IP_QueueClose(me->queue);
    me->queue = -1;
    if (QueueRetryCode == 0) QueueRetryCode = IP_PulseNew();
    if (QueueRetryTimer == -1)
      QueueRetryTimer = IP_PulseTimed(QueueRetryCode, kQueueRetrySeconds, 0, kQueueRetrySeconds, 0);
    return true;
  }
  if (info->kind != IP_KIND_PULSE || QueueRetryCode == 0 || info->detail != QueueRetryCode)
    return false;
  if (me->queue >= 0 || IP_TaskInitAsync(me, nullptr, me->queue_size) < 0) return true;
  IP_TimerDelete(QueueRetryTimer);
  QueueRetryTimer = -1;
  WatchQueue(me);
  if (const int32_t failed = SubscribePoints(set, me, msg); failed == 0)
    printf("quorlog: queue %s made anew, points subscribed again\n", me->qname);
  else
    printf(UT_LOG_WARNING
           "quorlog: queue %s made anew; %d subscription(s) failed (see above) and are tried "
           "again\n",
           me->qname, static_cast<int>(failed));
  return true;
}

// The periodic work of historian_tick (released query buffers, the day's new files) runs on
// a timer pulse this often.
constexpr long kTickSeconds = 1;

[[noreturn]] void ReceiveLoop(history_set *set, IP_Task *me, IP_Msg *msg) {
  WatchQueue(me);
  const int tick = IP_PulseNew();
  if (tick <= 0 || IP_PulseTimed(tick, kTickSeconds, 0, kTickSeconds, 0) < 0)
    fprintf(stderr, "quorlog: no timer for the periodic work: %s\n", strerror(errno));
  for (;;) {
    if (StopSignal != 0) StopOnSignal(set, me, msg);
    if (ReloadAsked) {
      ReloadAsked = false;
      reload_points(set, Options, me, msg);
    }
    IP_MsgInfo info{};
    info.kind = IP_Receive(me, msg, &info);
    if (info.kind == IP_KIND_PULSE && tick > 0 && info.detail == tick) {
      const time_t now = time(nullptr);
      historian_tick(set, now);
      // Without a queue no subscription can be made; a new queue subscribes every point.
      if (me->queue >= 0) check_subscriptions(set, me, msg, now);
      continue;
    }
    if (!QueueServerEvent(set, me, msg, &info)) Dispatch(set, msg, &info);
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
    printf(UT_LOG_ERR "IP_ZorvekInit () failed: are brumel and zorvek running?\n");
    exit(kExitRegistration);
  }
  snprintf(set->queue_name, sizeof set->queue_name, "%s", me->qname != nullptr ? me->qname : "");
  SubscribePoints(set, me, msg);
  *msg_out = msg;
  *task_out = me;
  return 0;
}

int main(int argc, char **argv) {
  Options = parse_quorlog_options(argc, argv);
  // The log of a node is a file: each message should be there when it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string histories_dir;
  const cf::Config config = load_start_config(Options, &histories_dir);
  UT_LogInit();
  BlockStopSignals();

  history_set_init(&histories, histories_dir.c_str(), kBufSize);
  apply_history_settings(config, &histories.settings);
  history_settings_from_env(&histories.settings);
  CheckWritable(histories.hist_dir);
  add_configured_points(&histories, config);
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
  if (IP_AddFDHandler(SignalFd) < 0) {
    fprintf(stderr, "quorlog: cannot watch the stop signals: %s\n", strerror(errno));
    exit(1);
  }
  fprintf(stderr, UT_LOG_NOTICE "quorlog: ready, %d points, histories in %s\n",
          static_cast<int>(histories.hist_count), histories.hist_dir);
  UT_NotifyReady("recording " + std::to_string(histories.hist_count) + " points");
  ReceiveLoop(&histories, me, msg);
}
