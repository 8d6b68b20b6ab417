// vxserver: the point server of one domain. Registers on the name server as "/vx/" followed
// by the domain, with a receiving queue of its own, answers the commands of the point server
// protocol, and sends every change of a point to its subscribers' queues as type 8 reports.
// Optionally keeps its points and subscriptions in a state file and simulates named points.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_pulse.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_node.h"
#include "pointclient/vx_parse.h"
#include "servers/vxserver_core.h"
#include "servers/vxserver_sim.h"
#include "servers/vxserver_state.h"
#include "util/ut_service.h"

namespace {

constexpr const char *kUsage =
    "usage: vxserver [options]\n"
    "  --domain NAME        the domain to serve (default \"default\"), at most 11 characters\n"
    "  --node DIR           the node directory (else QUORLOG_NODE_DIR or its default)\n"
    "  --state FILE         keep points and subscriptions in FILE: loaded at start, written\n"
    "                       on change\n"
    "  --simulate MOTION    move a point by itself; MOTION is NAME=KIND[,AMPLITUDE[,PERIOD\n"
    "                       [,OFFSET]]] with KIND sine, ramp, walk or step (repeatable)\n"
    "  --rate HZ            simulator steps per second (default 1)\n"
    "  --seed N             seed of the random walk (default 1)\n"
    "  --formats LIST       record formats the format command accepts (default 1,2,4)\n"
    "  --backlog N          reports kept per subscriber while its queue is full (default 1000)\n"
    "  --log FILE           append one line per command: its status and the command\n"
    "  --help               this text\n"
    "  --version            the version\n";

constexpr int kRoomCondition = 1;  // queue server: one pulse when room appears in a full queue
constexpr int kMaxFailures = 100;  // receive failures in a row before the server gives up
constexpr double kSimSaveInterval = 1.0;  // seconds between state writes for simulated changes
constexpr int kMaxRate = 1000;

struct Options {
  std::string domain = "default";
  std::string state;
  std::string log;
  std::vector<vx::Motion> sims;
  double rate = 1;
  uint32_t seed = 1;
  vx::CoreOptions core;
};

[[noreturn]] void Usage(const char *why) {
  fprintf(stderr, "vxserver: %s\n%s", why, kUsage);
  exit(2);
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
      vx::Motion motion;
      std::string error;
      if (!vx::ParseMotion(value, &motion, &error)) Usage(("--simulate: " + error).c_str());
      o.sims.push_back(motion);
    } else if (arg == "--rate") {
      char *end = nullptr;
      o.rate = strtod(value, &end);
      if (*end != '\0' || !(o.rate > 0) || o.rate > kMaxRate) {
        Usage("--rate takes a number above 0, at most 1000");
      }
    } else if (arg == "--seed") {
      if (!vx::ParseLong(value, 0, UINT32_MAX, &n)) Usage("--seed takes a number");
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
      if (!vx::ParseLong(value, 0, 1000000, &n)) Usage("--backlog takes a number");
      o.core.backlog = static_cast<size_t>(n);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  return o;
}

volatile sig_atomic_t Stop = 0;
int StopPipe[2] = {-1, -1};

void OnStop(int) {
  Stop = 1;
  const int saved = errno;
  const char byte = 1;
  if (write(StopPipe[1], &byte, 1) < 0) {
    // The pipe is full: a stop is waiting there already.
  }
  errno = saved;
}

// SIGTERM and SIGINT end the loop. The handler also writes into a pipe that the receive
// watches, so that a signal arriving just before the receive blocks is not missed.
// Returns the pipe's read end, or -1.
int InstallStopHandler() {
  if (pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return StopPipe[0];
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Reaches the subscribers through their queues on the queue server. Every subscriber's queue
// record uses the one room pulse code, so a room pulse drains every waiting backlog.
class QueueTransport : public vx::Transport {
 public:
  QueueTransport(IP_Task *me, int room_code) : me_(me), room_code_(room_code) {
    report_ = IP_MsgCreate(nullptr, 0, 0);
  }
  ~QueueTransport() override { IP_MsgDestroy(report_); }

  bool AttachByAddr(vx::Subscriber *s) override {
    IP_Task *t = IP_TaskNew();
    if (t == nullptr) return false;
    if (IP_ZorvekLookupId(s->addr.nd, s->addr.pid, s->addr.chid, t) != 0) {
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
    const int length = static_cast<int>(data.size()) + 1;  // with the terminator
    if (report_ == nullptr || (report_->capacity < length && IP_MsgResize(report_, length) != 0)) {
      fprintf(stderr, "vxserver: no memory for a report\n");
      return Sent::kFull;
    }
    memcpy(IP_MsgData(report_), data.data(), data.size());
    IP_MsgData(report_)[data.size()] = '\0';
    IP_MsgBrevan(report_, IP_MsgData(report_), length, VX_MSG_REPORT, 0);
    auto *t = static_cast<IP_Task *>(s->handle);
    if (IP_TaskSendAsync(me_, t, report_, 0) == 0) return Sent::kOk;
    if (errno == EBADF) {
      // The queue server was restarted: open the queue anew (its reader makes it again).
      IP_QueueClose(t->queue);
      t->queue = -1;
      if (IP_TaskSendAsync(me_, t, report_, 0) == 0) return Sent::kOk;
    }
    if (errno == EAGAIN) return Sent::kFull;
    fprintf(stderr, "vxserver: the queue of %s: %s\n", s->name.c_str(), strerror(errno));
    return Sent::kGone;
  }

  bool WaitForRoom(vx::Subscriber *s) override {
    return IP_TaskWaitAsync(static_cast<IP_Task *>(s->handle), kRoomCondition) == 0;
  }

  void Detach(vx::Subscriber *s) override {
    IP_TaskDestroy(static_cast<IP_Task *>(s->handle));
    s->handle = nullptr;
  }

 private:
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

void Answer(vx::PointServer *server, IP_Msg *msg, IP_MsgInfo *info, FILE *log) {
  vx::PointServer::Reply reply;
  if (info->msg_type != VX_MSG_COMMAND) {
    reply.status = vx::kSyntax;
  } else {
    size_t length = IP_HeaderLength(msg->header);
    const size_t arrived =
        info->received > IP_MSG_HEADER_SIZE ? info->received - IP_MSG_HEADER_SIZE : 0;
    if (length > arrived) length = arrived;
    const vx::ClientAddr from{info->platform_info.nd, info->platform_info.pid,
                              IP_HeaderSenderChid(msg->header)};
    reply = server->Handle(from, IP_MsgData(msg), length);
  }
  Log(log, reply);
  const int length = reply.data.empty() ? 0 : static_cast<int>(reply.data.size()) + 1;
  if (IP_MsgBrevan(msg, reply.data.c_str(), length, VX_MSG_COMMAND, reply.status) != 0) {
    IP_MsgBrevan(msg, nullptr, 0, VX_MSG_COMMAND, vx::kError);
  }
  IP_MsgInfoReply(info, msg);
}

}  // namespace

int main(int argc, char **argv) {
  Options options = ParseArgs(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  UT_LogInit();
  const std::string task_name = std::string(VX_SERVER_PREFIX) + options.domain;
  const std::string queue_name = "vx/" + options.domain;

  std::map<std::string, vx::Point, std::less<>> points;
  std::vector<vx::Subscriber> subscribers;
  if (!options.state.empty() && vx::LoadState(options.state, &points, &subscribers) != 0) {
    return 1;
  }
  const int default_capacity = IP_MsgDefaultSize();
  options.core.report_capacity =
      static_cast<size_t>(default_capacity > 0 ? default_capacity : IP_MSG_DEFAULT_CAPACITY);

  const int stop_fd = InstallStopHandler();
  IP_Task *me = IP_ZorvekInit(task_name.c_str(), options.domain.c_str(), queue_name.c_str(), 0, 0);
  if (me == nullptr) {
    fprintf(stderr, "vxserver: cannot register %s on the name server: %s\n", task_name.c_str(),
            strerror(errno));
    return 1;
  }
  if (stop_fd < 0 || IP_AddFDHandler(stop_fd) < 0) {
    fprintf(stderr, "vxserver: cannot watch for a stop: %s\n", strerror(errno));
    return 1;
  }
  const int room_code = IP_PulseNew();
  const int sim_code = options.sims.empty() ? 0 : IP_PulseNew();
  if (room_code < 0 || sim_code < 0) {
    fprintf(stderr, "vxserver: no pulse codes left\n");
    return 1;
  }
  QueueTransport transport(me, room_code);
  vx::PointServer server(options.core, &transport);
  server.Restore(std::move(points), std::move(subscribers));

  vx::Simulator simulator(options.sims, options.seed);
  if (!options.sims.empty()) {
    const long interval = static_cast<long>(1e9 / options.rate);
    if (IP_PulseTimed(sim_code, interval / 1000000000, interval % 1000000000, interval / 1000000000,
                      interval % 1000000000) == -1) {
      fprintf(stderr, "vxserver: cannot start the simulator timer: %s\n", strerror(errno));
      return 1;
    }
  }

  std::unique_ptr<FILE, int (*)(FILE *)> log_file(nullptr, fclose);
  if (!options.log.empty()) log_file.reset(fopen(options.log.c_str(), "a"));
  FILE *log = log_file.get();
  if (!options.log.empty() && log == nullptr) {
    fprintf(stderr, "vxserver: cannot open %s: %s\n", options.log.c_str(), strerror(errno));
    return 1;
  }
  std::unique_ptr<IP_Msg, void (*)(IP_Msg *)> buffer(IP_MsgCreate(nullptr, 0, 0), IP_MsgDestroy);
  IP_Msg *msg = buffer.get();
  if (msg == nullptr) {
    fprintf(stderr, "vxserver: no memory for the message buffer\n");
    return 1;
  }
  double last_save = Now();
  auto save = [&](bool now) {
    if (options.state.empty()) return;
    if (server.dirty() || (server.sim_dirty() && (now || Now() - last_save >= kSimSaveInterval))) {
      if (vx::SaveState(options.state, server) == 0) server.ClearDirty();
      last_save = Now();
    }
  };
  save(true);
  // The line a launcher waits for: from here on the server answers.
  fprintf(stderr, UT_LOG_NOTICE "vxserver: ready on %s\n", task_name.c_str());
  UT_NotifyReady("serving " + task_name);

  int failures = 0;
  while (!Stop) {
    IP_MsgInfo info{};
    const int kind = IP_Receive(me, msg, &info);
    failures = kind == IP_KIND_FAILED ? failures + 1 : 0;
    switch (kind) {
      case IP_KIND_MESSAGE:
        Answer(&server, msg, &info, log);
        break;
      case IP_KIND_FOREIGN:
        IP_MsgInfoReplyRaw(&info, "Unsupported", sizeof "Unsupported");
        break;
      case IP_KIND_PULSE:
        if (info.detail == room_code) server.OnRoom();
        if (sim_code != 0 && info.detail == sim_code) {
          timespec ts{};
          clock_gettime(CLOCK_REALTIME, &ts);
          simulator.Step(&server, static_cast<uint32_t>(ts.tv_sec),
                         static_cast<uint32_t>(ts.tv_nsec));
        }
        break;
      case IP_KIND_FAILED:
        if (failures >= kMaxFailures) {
          fprintf(stderr, "vxserver: the receive keeps failing: %s\n", strerror(info.detail));
          save(true);
          return 1;
        }
        break;
      default:
        break;
    }
    server.Flush();
    save(false);
  }
  UT_NotifyStopping();
  save(true);
  return 0;
}
