// vxserver: the point server of one domain. Registers on the name server as "/vx/" followed
// by the domain, with a receiving queue of its own, answers the commands of the point server
// protocol, and sends every change of a point to its subscribers' queues as type 8 reports.
// Counts the reports it drops for each subscriber's queue in its drops file in the node
// directory (pointclient/vx_drops.h), where a subscriber reads its count without asking.
// Optionally keeps its points and subscriptions in a state file and simulates named points.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/cf_config.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_pulse.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "platform/pf_node.h"
#include "pointclient/vx_drops.h"
#include "pointclient/vx_parse.h"
#include "servers/vxserver_core.h"
#include "servers/vxserver_sim.h"
#include "servers/vxserver_state.h"
#include "util/ut_misc.h"
#include "util/ut_pacer.h"
#include "util/ut_service.h"
#include "util/ut_stop.h"

namespace {

constexpr const char *kUsage =
    "usage: vxserver [options]\n"
    "  --domain NAME        the domain to serve (default \"default\"), at most 11 characters\n"
    "  --node DIR           the node directory (else QUORLOG_NODE_DIR or its default)\n"
    "  --state FILE         keep points and subscriptions in FILE: loaded at start, written\n"
    "                       after a change (spaced under bursts, within the save interval)\n"
    "                       and at a stop\n"
    "  --save-interval S    seconds between state writes (default 1)\n"
    "  --simulate MOTION    move a point by itself; MOTION is NAME=KIND[,AMPLITUDE[,PERIOD\n"
    "                       [,OFFSET]]] with KIND sine, ramp, walk or step (repeatable)\n"
    "                       NAME may hold one range {FROM..TO}: P{0001..5000}=sine moves\n"
    "                       P0001 to P5000\n"
    "  --simulate-config FILE  move every point of this domain in the configuration FILE\n"
    "                       (docs/CONFIG.md) by itself, each in its normal range\n"
    "  --rate HZ            simulator steps per second (default 1)\n"
    "  --seed N             seed of the random walk (default 1)\n"
    "  --formats LIST       record formats the format command accepts (default 1,2,4)\n"
    "  --backlog N          reports kept per subscriber while its queue is full\n"
    "                       (default 1000000)\n"
    "  --backlog-bytes N    bytes of reports kept per subscriber while its queue is full\n"
    "                       (default 67108864); beyond either bound the oldest are dropped\n"
    "                       and counted on standard error\n"
    "  --report-bytes N     data bytes of one report that carries several changes to a\n"
    "                       subscriber (default 65474), from the node's message size\n"
    "                       (IP_MSG_DEFAULT_SIZE, 8192 when unset: the room of one record)\n"
    "                       to 1048554 (what a queue stores); a subscriber's buffer grows\n"
    "                       to the first long report and stays grown\n"
    "  --max-string N       longest string value a write or append may leave (default\n"
    "                       65535); a value must also fit into one message of the node's\n"
    "                       size\n"
    "  --max-command N      longest command taken (default 1048576); a longer one is\n"
    "                       refused whole with status 1\n"
    "  --log FILE           append one line per command: its status and the command\n"
    "  --help               this text\n"
    "  --version            the version\n";

constexpr int kMaxFailures = 100;  // receive failures in a row before the server gives up
constexpr double kDefaultSaveInterval = 1.0;  // seconds between state writes
constexpr double kMaxSaveInterval = 3600;
constexpr double kDropsInterval = 1.0;  // seconds between writes of the drops file at most
constexpr double kSaveShare = 0.1;      // the largest part of the time that state writes may take
constexpr int kMaxRate = 1000;
constexpr long kNanosPerSecond = 1000000000;
constexpr long kMaxBacklog = 100000000;
constexpr long kMaxString = 65535;  // the binary forms carry a string's length in 16 bits
constexpr long kDefaultCommand = 1 << 20;
// Changes of commands that follow each other closely go out together: the reports of the
// changes so far wait while the next command comes within kGatherIdleSeconds, up to this many
// changes or this long after the first change held (the bound of the delay a gathered report
// adds: a report leaves once no command came for kGatherIdleSeconds, or at these bounds).
constexpr size_t kGatherChanges = 1000;
constexpr double kGatherSeconds = 0.002;
constexpr double kGatherIdleSeconds = 0.0002;
// Reports of several changes fill up to this many data bytes by default, so that a gathered
// pass of kGatherChanges binary records mostly goes out as one queue message, and that message
// travels in one piece to the queue and on to the subscriber; a subscriber grows its buffer to
// the first long report and reads the rest without another round trip.
constexpr long kDefaultReportBytes = pf::kOnePieceBytes - IP_MSG_HEADER_SIZE;
static_assert(kDefaultReportBytes == 65474, "the usage text names the default");
constexpr long kMaxReportBytes = IP_QUEUE_MESSAGE_MAX - IP_MSG_HEADER_SIZE;
constexpr long kMinCommand = 1024;
constexpr long kMaxCommand = 64 << 20;

struct Options {
  std::string domain = "default";
  std::string state;
  std::string log;
  std::vector<vx::Motion> sims;
  std::string sim_config;  // --simulate-config
  double rate = 1;
  double save_interval = kDefaultSaveInterval;
  int max_command = kDefaultCommand;  // data bytes of the receive buffer
  long report_bytes = kDefaultReportBytes;
  uint32_t seed = 1;
  vx::CoreOptions core;
};

// Data bytes of the node's messages: the room of one record in a report or a read reply.
int MessageCapacity() {
  const int capacity = IP_MsgDefaultSize();
  return capacity > 0 ? capacity : IP_MSG_DEFAULT_CAPACITY;
}

[[noreturn]] void Usage(const char *why) {
  fprintf(stderr, "vxserver: %s\n%s", why, kUsage);
  exit(2);
}

// A number above 0 and at most `max`.
bool ParseSeconds(const char *text, double max, double *out) {
  char *end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > max) return false;
  *out = v;
  return true;
}

Options ParseArgs(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (arg == "--version") {
      fputs(UT_VersionText("vxserver").c_str(), stdout);
      exit(0);
    }
    if (i + 1 >= argc) Usage(("missing value of " + arg).c_str());
    const char *value = argv[++i];
    long n;
    if (arg == "--domain") {
      o.domain = value;
      if (o.domain.size() > VX_DOMAIN_MAX || !vx::ValidPointName(o.domain) ||
          o.domain.find(':') != std::string::npos) {
        Usage("the domain must have 1 to 11 characters, no colon and no white space");
      }
    } else if (arg == "--node") {
      setenv(pf::kNodeDirVariable, value, 1);
    } else if (arg == "--state") {
      o.state = value;
    } else if (arg == "--log") {
      o.log = value;
    } else if (arg == "--simulate") {
      std::string error;
      if (!vx::ParseMotions(value, &o.sims, &error)) Usage(("--simulate: " + error).c_str());
    } else if (arg == "--simulate-config") {
      o.sim_config = value;
    } else if (arg == "--rate") {
      if (!ParseSeconds(value, kMaxRate, &o.rate)) {
        Usage("--rate takes a number above 0, at most 1000");
      }
    } else if (arg == "--save-interval") {
      if (!ParseSeconds(value, kMaxSaveInterval, &o.save_interval)) {
        Usage("--save-interval takes a number of seconds above 0, at most 3600");
      }
    } else if (arg == "--seed") {
      if (!UT_ParseLong(value, 0, UINT32_MAX, &n)) Usage("--seed takes a number");
      o.seed = static_cast<uint32_t>(n);
    } else if (arg == "--formats") {
      o.core.formats.clear();
      for (const char *p = value; *p != '\0';) {
        char *end = nullptr;
        const long f = strtol(p, &end, 10);
        if (end == p || (f != vx::kFormatText && f != vx::kFormatRaw && f != vx::kFormatHex)) {
          Usage("--formats takes a list of 1, 2 and 4");
        }
        o.core.formats.insert(static_cast<int32_t>(f));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') Usage("--formats takes a list of 1, 2 and 4");
      }
    } else if (arg == "--backlog") {
      if (!UT_ParseLong(value, 0, kMaxBacklog, &n)) Usage("--backlog takes a number");
      o.core.backlog = static_cast<size_t>(n);
    } else if (arg == "--backlog-bytes") {
      if (!UT_ParseLong(value, 0, LONG_MAX, &n)) Usage("--backlog-bytes takes a number");
      o.core.backlog_bytes = static_cast<size_t>(n);
    } else if (arg == "--report-bytes") {
      if (!UT_ParseLong(value, 0, kMaxReportBytes, &n) || n < MessageCapacity()) {
        Usage(("--report-bytes takes a number of bytes from " + std::to_string(MessageCapacity()) +
               " (the node's message size, the room of one record) to " +
               std::to_string(kMaxReportBytes) + " (what a queue stores)")
                  .c_str());
      }
      o.report_bytes = n;
    } else if (arg == "--max-string") {
      if (!UT_ParseLong(value, 0, kMaxString, &n)) {
        Usage("--max-string takes a number of bytes, at most 65535");
      }
      o.core.max_string = static_cast<size_t>(n);
    } else if (arg == "--max-command") {
      if (!UT_ParseLong(value, kMinCommand, kMaxCommand, &n)) {
        Usage("--max-command takes a number of bytes from 1024 to 67108864");
      }
      o.max_command = static_cast<int>(n);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (!o.sim_config.empty()) {
    cf::Config config;
    std::string error;
    if (!cf::LoadConfig(o.sim_config, &config, &error)) {
      fprintf(stderr, "vxserver: bad configuration: %s\n", error.c_str());
      exit(1);
    }
    const std::vector<vx::Motion> more = vx::MotionsOfConfig(config, o.domain);
    o.sims.insert(o.sims.end(), more.begin(), more.end());
  }
  return o;
}

// Reaches the subscribers through their queues on the queue server. Every subscriber's queue
// record uses the one room pulse code, so a room pulse drains every waiting backlog.
class QueueTransport : public vx::Transport {
 public:
  QueueTransport(IP_Task *me, int room_code) : me_(me), room_code_(room_code) {
    report_ = IP_MsgCreate(nullptr, 0, 0);
  }
  ~QueueTransport() override { IP_MsgDestroy(report_); }

  // The address holds the verified process: only a task of the requesting process is found.
  bool AttachByAddr(vx::Subscriber *s) override {
    IP_Task *t = IP_TaskNew();
    if (t == nullptr) return false;
    if (IP_ZorvekLookupId(s->addr.nd, s->addr.pid, s->addr.chid, t) != 0 || t->pid != s->addr.pid) {
      IP_TaskDestroy(t);
      return false;
    }
    return Open(s, t);
  }

  bool AttachByName(vx::Subscriber *s) override {
    IP_Task *t = IP_TaskNew();
    if (t == nullptr) return false;
    if (IP_ZorvekLookup(s->name.c_str(), t) != 0) {
      IP_TaskDestroy(t);
      return false;
    }
    s->addr = vx::ClientAddr{t->nd, t->pid, t->chid};
    return Open(s, t);
  }

  Sent Send(vx::Subscriber *s, std::string_view data) override {
    if (!Fill(data)) return Sent::kFull;
    auto *t = static_cast<IP_Task *>(s->handle);
    if (IP_TaskSendAsync(me_, t, report_, 0) == 0) return Sent::kOk;
    return Failed(s, data);
  }

  // The queue server's answer to a report comes while the next commands are served: a
  // report's write waited about as long as a write of a hundred records takes to serve.
  Sent Start(vx::Subscriber *s, std::string_view data) override {
    if (!Fill(data)) return Sent::kFull;
    auto *t = static_cast<IP_Task *>(s->handle);
    if (IP_TaskSendAsyncStart(me_, t, report_) == 0) return Sent::kPending;
    return Failed(s, data);
  }

  Sent Settle(vx::Subscriber *s, std::string_view data) override {
    if (IP_TaskSendAsyncFinish(static_cast<IP_Task *>(s->handle)) == 0) return Sent::kOk;
    return Failed(s, data);
  }

  bool WaitForRoom(vx::Subscriber *s) override {
    return IP_TaskWaitAsync(static_cast<IP_Task *>(s->handle), IP_QUEUE_COND_ROOM) == 0;
  }

  void Detach(vx::Subscriber *s) override {
    IP_TaskDestroy(static_cast<IP_Task *>(s->handle));
    s->handle = nullptr;
  }

 private:
  // The report message holding data and its terminator; false without memory for it.
  bool Fill(std::string_view data) {
    const int length = static_cast<int>(data.size()) + 1;  // with the terminator
    if (report_ == nullptr || (report_->capacity < length && IP_MsgResize(report_, length) != 0)) {
      fprintf(stderr, "vxserver: no memory for a report\n");
      return false;
    }
    memcpy(IP_MsgData(report_), data.data(), data.size());
    IP_MsgData(report_)[data.size()] = '\0';
    IP_MsgBrevan(report_, IP_MsgData(report_), length, VX_MSG_REPORT, 0);
    return true;
  }

  // What a write of the report `data` that failed with errno comes to.
  Sent Failed(vx::Subscriber *s, std::string_view data) {
    auto *t = static_cast<IP_Task *>(s->handle);
    if (errno == EBADF) {
      // The queue server was restarted: open the queue anew (its reader makes it again) and
      // write the report once more, waiting for the answer. report_ may hold another report
      // by now.
      IP_QueueClose(t->queue);
      t->queue = -1;
      if (!Fill(data)) return Sent::kFull;
      if (IP_TaskSendAsync(me_, t, report_, 0) == 0) return Sent::kOk;
    }
    if (errno == EAGAIN) return Sent::kFull;
    fprintf(stderr, "vxserver: the queue of %s: %s\n", s->name.c_str(), strerror(errno));
    return Sent::kGone;
  }

  bool Open(vx::Subscriber *s, IP_Task *t) {
    if (t->qname == nullptr || t->qname[0] == '\0') {
      IP_TaskDestroy(t);
      return false;
    }
    t->pulse_code = room_code_;  // kept by the open: it takes a new code only when 0
    if (IP_TaskInitAsyncWrites(t) < 0) {
      fprintf(stderr, "vxserver: cannot open the queue %s: %s\n", t->qname, strerror(errno));
      IP_TaskDestroy(t);
      return false;
    }
    s->name = t->name != nullptr ? t->name : "";
    s->queue = t->qname;
    s->handle = t;
    return true;
  }

  IP_Task *me_;
  int room_code_;
  IP_Msg *report_;
};

// One line per command: the status and the command, its control bytes shown as '?'.
void Log(FILE *log, const vx::PointServer::Reply &reply) {
  if (log == nullptr) return;
  std::string line = reply.summary;
  for (char &c : line) {
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  }
  fprintf(log, "%d %s\n", reply.status, line.c_str());
  fflush(log);
}

// A command longer than `max_command` data bytes is refused whole: the receive may have cut it
// to its buffer, or grown the buffer for it. So is one shorter than its header says. `settle`
// runs after the command and before its reply (the state write of a subscription).
void Answer(vx::PointServer *server, IP_Msg *msg, IP_MsgInfo *info, int max_command, FILE *log,
            const std::function<void()> &settle) {
  vx::PointServer::Reply reply;
  const size_t length = IP_HeaderLength(msg->header);
  const size_t arrived =
      info->received > IP_MSG_HEADER_SIZE ? info->received - IP_MSG_HEADER_SIZE : 0;
  const int32_t sent = info->platform_info.srcmsglen - IP_MSG_HEADER_SIZE;
  if (info->msg_type != VX_MSG_COMMAND) {
    reply.status = vx::kSyntax;
  } else if (sent > max_command || info->platform_info.srcmsglen > info->platform_info.msglen) {
    reply.status = vx::kError;
    reply.summary = "command of " + std::to_string(sent) + " bytes refused: longer than " +
                    std::to_string(max_command);
  } else if (length > arrived) {
    reply.status = vx::kError;
    reply.summary = "command shorter than its header says refused";
  } else {
    // The node and process come from the platform; the channel from the header names one of
    // that process's own tasks (the name server looks the task up by both).
    const vx::ClientAddr from{info->platform_info.nd, info->platform_info.pid,
                              IP_HeaderSenderChid(msg->header)};
    reply = server->Handle(from, IP_MsgData(msg), length);
  }
  settle();
  Log(log, reply);
  const int answer = reply.data.empty() ? 0 : static_cast<int>(reply.data.size()) + 1;
  if (IP_MsgBrevan(msg, reply.data.c_str(), answer, VX_MSG_COMMAND, reply.status) != 0) {
    IP_MsgBrevan(msg, nullptr, 0, VX_MSG_COMMAND, vx::kError);
  }
  IP_MsgInfoReply(info, msg);
}

// A periodic pulse: the first after one period, then every period.
bool StartTimer(int code, double seconds) {
  const long interval = static_cast<long>(seconds * kNanosPerSecond);
  const long s = interval / kNanosPerSecond, ns = interval % kNanosPerSecond;
  return IP_PulseTimed(code, s, ns, s, ns) != -1;
}

// The running server: its task on the name server, the core with its transport, the
// simulator, the command log and the state file. Each step of Start prints why it fails.
class Service {
 public:
  explicit Service(Options options) : o_(std::move(options)), simulator_(o_.sims, o_.seed) {}

  bool Start() {
    return LoadStateFile() && Register() && MakeCore() && StartDrops() && StartTimers() &&
           OpenLog() && MakeBuffer() && Ready();
  }

  // Serves until a stop signal; the exit status.
  int Run() {
    int failures = 0;
    bool gathering = false;  // changes are held while further commands come
    double held_since = 0;
    while (!stopping_) {
      IP_MsgInfo info{};
      // Reports on their way are answered while the next command is served; when none comes
      // soon, their answers are taken before a wait that may be long.
      const bool answers = !gathering && server_->reports_on_their_way();
      const int kind = gathering ? ReceiveWithin(held_since, &info)
                       : answers ? ReceiveFor(kGatherIdleSeconds, &info)
                                 : IP_Receive(me_, msg_.get(), &info);
      if ((gathering || answers) && kind == IP_KIND_FAILED && info.detail == EAGAIN) {
        if (gathering) {
          gathering = false;  // no command came: what was held goes out now
          server_->Flush();
          Save(false);
        } else {
          server_->Settle();
        }
        continue;
      }
      failures = kind == IP_KIND_FAILED ? failures + 1 : 0;
      if (failures >= kMaxFailures) {
        fprintf(stderr, "vxserver: the receive keeps failing: %s\n", strerror(info.detail));
        Save(true);
        WriteDrops(true);
        return 1;
      }
      Dispatch(kind, &info);
      const size_t held = server_->held_changes();
      if (held > 0 && !gathering) held_since = UT_MonotonicSeconds();
      gathering = held > 0 && held < kGatherChanges && !stopping_ &&
                  UT_MonotonicSeconds() - held_since < kGatherSeconds;
      if (gathering) continue;
      server_->Flush();
      Save(false);
    }
    server_->Flush();
    server_->Settle();
    UT_NotifyStopping();
    const bool saved = Save(true);
    WriteDrops(true);
    if (!saved) {
      fprintf(stderr,
              "vxserver: the state %s could not be written at the stop; the changes since its "
              "last write are lost\n",
              o_.state.c_str());
      return 1;
    }
    return 0;
  }

 private:
  // A receive while changes are held since held_since: it waits for the next command at most
  // kGatherIdleSeconds, and not beyond the gathering's bound; EAGAIN when none came.
  int ReceiveWithin(double held_since, IP_MsgInfo *info) {
    return ReceiveFor(
        std::min(kGatherIdleSeconds, kGatherSeconds - (UT_MonotonicSeconds() - held_since)), info);
  }

  // A receive that waits at most `left` seconds; EAGAIN when no command came.
  int ReceiveFor(double left, IP_MsgInfo *info) {
    if (left <= 0) return IP_ReceiveNonblock(me_, msg_.get(), info);
    const uint64_t ns = static_cast<uint64_t>(left * kNanosPerSecond);
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &ns, nullptr);
    const int kind = IP_Receive(me_, msg_.get(), info);
    // A descriptor's input is handed over before the wait, which leaves the timeout set.
    pf::TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, nullptr);
    return kind;
  }

  bool LoadStateFile() {
    return o_.state.empty() || vx::LoadState(o_.state, &loaded_points_, &loaded_subs_) == 0;
  }

  bool Register() {
    stop_fd_ = UT_StopSignalFd();
    task_name_ = std::string(VX_SERVER_PREFIX) + o_.domain;
    const std::string queue_name = "vx/" + o_.domain;
    me_ = IP_ZorvekInit(task_name_.c_str(), o_.domain.c_str(), queue_name.c_str(), 0, 0);
    if (me_ == nullptr) {
      fprintf(stderr, "vxserver: cannot register %s on the name server: %s\n", task_name_.c_str(),
              strerror(errno));
      return false;
    }
    const int ready = stop_fd_ < 0 ? -1 : IP_AddFDHandler(stop_fd_);
    if (ready < 0) {
      fprintf(stderr, "vxserver: cannot watch for a stop: %s\n", strerror(errno));
      return false;
    }
    if (ready != 0) stopping_ = UT_ReadStopSignal(stop_fd_) != 0;
    return true;
  }

  bool MakeCore() {
    room_code_ = IP_PulseNew();
    sim_code_ = o_.sims.empty() ? 0 : IP_PulseNew();
    save_code_ = o_.state.empty() ? 0 : IP_PulseNew();
    if (room_code_ < 0 || sim_code_ < 0 || save_code_ < 0) {
      fprintf(stderr, "vxserver: no pulse codes left\n");
      return false;
    }
    // One record fits into a message of the node's size (a read reply, a subscription's
    // reply); a report of several never outgrows what a queue stores and a subscriber's
    // growing buffer reads.
    o_.core.report_capacity = static_cast<size_t>(MessageCapacity());
    o_.core.report_bytes = static_cast<size_t>(std::max<long>(o_.report_bytes, MessageCapacity()));
    static_assert(IP_MSG_MAX_DEFAULT <= kDefaultReportBytes);
    transport_ = std::make_unique<QueueTransport>(me_, room_code_);
    o_.core.summaries = !o_.log.empty();  // only the command log reads them
    server_ = std::make_unique<vx::PointServer>(o_.core, transport_.get());
    server_->Restore(std::move(loaded_points_), std::move(loaded_subs_));
    return true;
  }

  // The drops file starts with the counts an earlier run left for the queues of the restored
  // subscribers (the count of a subscriber that outlived the restart goes on), and is written
  // at once: counts of queues that are gone do not stay. Later it is written on a timer when
  // a count changed, and at the stop: never on the way of a report.
  bool StartDrops() {
    drops_path_ = pf::NodeDirPath() + "/" + VX_DropsFileName(o_.domain);
    VX_DropCounts earlier;
    std::string why;
    if (VX_ReadDrops(drops_path_, &earlier, &why) < 0) {
      fprintf(stderr, "vxserver: the counts of the last run are not taken: %s\n", why.c_str());
    } else {
      server_->RestoreDrops(earlier);
    }
    drops_code_ = IP_PulseNew();
    if (drops_code_ < 0 || !StartTimer(drops_code_, kDropsInterval)) {
      fprintf(stderr, "vxserver: cannot start the timer of the drops file: %s\n", strerror(errno));
      return false;
    }
    WriteDrops(true);
    return true;
  }

  // Writes the drops file when a count changed since the last write, or when `force`. A failed
  // write is said once and tried again at the next tick.
  void WriteDrops(bool force) {
    const uint64_t total = server_->dropped_total();
    if (!force && drops_written_ && total == drops_total_) return;
    size_t left_out = 0;
    if (VX_WriteDrops(drops_path_, server_->drops(), &left_out) != 0) {
      if (!drops_failed_) {
        fprintf(stderr, "vxserver: cannot write %s: %s\n", drops_path_.c_str(), strerror(errno));
      }
      drops_failed_ = true;
      drops_written_ = false;
      return;
    }
    if (left_out != 0 && !drops_cut_) {
      fprintf(stderr, "vxserver: %zu queues' counts left out of %s: it would pass %zu bytes\n",
              left_out, drops_path_.c_str(), VX_DROPS_FILE_MAX);
    }
    drops_cut_ = left_out != 0;
    drops_failed_ = false;
    drops_written_ = true;
    drops_total_ = total;
  }

  // The simulator steps and the state writes run on timers of their own.
  bool StartTimers() {
    if (sim_code_ != 0 && !StartTimer(sim_code_, 1 / o_.rate)) {
      fprintf(stderr, "vxserver: cannot start the simulator timer: %s\n", strerror(errno));
      return false;
    }
    if (save_code_ != 0 && !StartTimer(save_code_, o_.save_interval)) {
      fprintf(stderr, "vxserver: cannot start the state timer: %s\n", strerror(errno));
      return false;
    }
    return true;
  }

  bool OpenLog() {
    if (o_.log.empty()) return true;
    log_.reset(fopen(o_.log.c_str(), "a"));
    if (log_ != nullptr) return true;
    fprintf(stderr, "vxserver: cannot open %s: %s\n", o_.log.c_str(), strerror(errno));
    return false;
  }

  bool MakeBuffer() {
    msg_.reset(IP_MsgCreate(nullptr, o_.max_command, 0));
    if (msg_ != nullptr) return true;
    fprintf(stderr, "vxserver: no memory for the message buffer\n");
    return false;
  }

  bool Ready() {
    Save(true);
    // The line a launcher waits for: from here on the server answers.
    fprintf(stderr, UT_LOG_NOTICE "vxserver: ready on %s\n", task_name_.c_str());
    UT_NotifyReady("serving " + task_name_);
    return true;
  }

  void Dispatch(int kind, IP_MsgInfo *info) {
    switch (kind) {
      case IP_KIND_MESSAGE:
        // A changed subscription is in the state file before its client hears of it: a server
        // killed right after the reply knows the subscriber after its restart.
        Answer(server_.get(), msg_.get(), info, o_.max_command, log_.get(), [this] {
          if (server_->subscriptions_dirty()) Save(false);
        });
        break;
      case IP_KIND_FOREIGN:
        IP_MsgInfoReplyRaw(info, "Unsupported", sizeof "Unsupported");
        break;
      case IP_KIND_PULSE:
        if (info->detail == room_code_) server_->OnRoom();
        if (sim_code_ != 0 && info->detail == sim_code_) Step();
        if (info->detail == drops_code_) WriteDrops(false);
        break;
      case IP_KIND_FD:
        if (info->detail == stop_fd_) stopping_ = UT_ReadStopSignal(stop_fd_) != 0;
        break;
      default:
        break;
    }
  }

  void Step() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    simulator_.Step(server_.get(), static_cast<uint32_t>(ts.tv_sec),
                    static_cast<uint32_t>(ts.tv_nsec));
  }

  // Writes the state when something changed: a change of the subscriptions at once, before
  // the command's reply (its client relies on it after a restart), other commands' changes at once
  // while writing is cheap and spaced under a burst (the state timer wakes the loop for a change
  // that waits), the simulator's changes once per save interval, and everything when `force`. A
  // failed write is tried again one interval later: the changes stay marked. False only when
  // a write was tried and failed.
  bool Save(bool force) {
    if (o_.state.empty()) return true;
    const double now = UT_MonotonicSeconds();
    if (server_->dirty()) pacer_.Changed(now);
    const bool sim_due = server_->sim_dirty() && now - last_save_ >= o_.save_interval;
    if (!(server_->dirty() || server_->sim_dirty())) return true;
    const bool subs_due = server_->subscriptions_dirty() && !pacer_.failed();
    if (!force && !subs_due && !sim_due && !pacer_.Due(now)) return true;
    const bool ok = vx::SaveState(o_.state, *server_) == 0;
    if (ok) server_->ClearDirty();
    last_save_ = UT_MonotonicSeconds();
    pacer_.Wrote(now, last_save_, ok);
    return ok;
  }

  Options o_;
  vx::Simulator simulator_;
  std::map<std::string, vx::Point, std::less<>> loaded_points_;
  std::vector<vx::Subscriber> loaded_subs_;
  std::string task_name_;
  IP_Task *me_ = nullptr;
  int stop_fd_ = -1;
  bool stopping_ = false;
  int room_code_ = 0, sim_code_ = 0, save_code_ = 0, drops_code_ = 0;
  std::string drops_path_;
  uint64_t drops_total_ = 0;  // dropped_total() at the last write of the drops file
  bool drops_written_ = false, drops_failed_ = false, drops_cut_ = false;
  std::unique_ptr<QueueTransport> transport_;
  std::unique_ptr<vx::PointServer> server_;
  std::unique_ptr<FILE, int (*)(FILE *)> log_{nullptr, fclose};
  std::unique_ptr<IP_Msg, void (*)(IP_Msg *)> msg_{nullptr, IP_MsgDestroy};
  double last_save_ = 0;
  UT_WritePacer pacer_{o_.save_interval, kSaveShare};
};

}  // namespace

int main(int argc, char **argv) {
  Service service(ParseArgs(argc, argv));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  UT_LogInit();
  if (!service.Start()) return 1;
  return service.Run();
}
