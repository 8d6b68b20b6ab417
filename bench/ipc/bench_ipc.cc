// Figures of the message layer beside the work it wraps:
//  - framing an expression text message (IP_MsgLisp) against writing the same text with
//    UT_LispString into a plain buffer: framing in place should add next to nothing;
//  - a synchronous round trip (IP_TaskSendSync to a task answering with IP_Receive and
//    IP_MsgInfoReply) against MsgSend / MsgReceive / MsgReply of the same bytes;
//  - receiving a pulse with IP_Receive against MsgReceive.
// Usage: bench_ipc [round trips per run]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "platform/pf_kernel.h"
#include "util/ut_lisp.h"

namespace {

constexpr int kRuns = 7;
constexpr int kFramings = 1000000;
constexpr int kPulses = 200000;
constexpr const char *kFormat = "(report %a %g %d)";
constexpr const char *kPoint = "Ferolt_14_0117";

double NowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median of kRuns runs of `fn`, in nanoseconds per operation.
double NsPerOp(int ops, const std::function<void()> &fn) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; r++) {
    const double t0 = NowSec();
    fn();
    runs.push_back((NowSec() - t0) * 1e9 / ops);
  }
  return Median(runs);
}

void Report(const char *what, double ns, double baseline_ns, const char *baseline) {
  printf("%-34s %9.0f ns   baseline %-30s %9.0f ns   ratio %.2f\n", what, ns, baseline, baseline_ns,
         ns / baseline_ns);
}

// A child answering messages on its own channel; its channel id comes back through a pipe.
pid_t Spawn(bool framed, int *chid) {
  int p[2];
  if (pipe(p) != 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (framed) {
      IP_Task *me = IP_TaskCreateMe(0, "echo", nullptr, nullptr, 0);
      IP_Msg *msg = IP_MsgCreate(nullptr, 256, 0);
      if (write(p[1], &me->chid, sizeof me->chid) != sizeof me->chid) _exit(1);
      for (;;) {
        IP_MsgInfo info{};
        if (IP_Receive(me, msg, &info) == IP_KIND_MESSAGE) IP_MsgInfoReply(&info, msg);
      }
    } else {
      int own = pf::ChannelCreate(0);
      if (write(p[1], &own, sizeof own) != sizeof own) _exit(1);
      char buffer[279];
      pf::MsgInfo info{};
      for (;;) {
        int rcvid = pf::MsgReceive(own, buffer, sizeof buffer - 1, &info);
        if (rcvid > 0) pf::MsgReply(rcvid, 0, buffer, info.msglen);
      }
    }
    _exit(1);
  }
  if (read(p[0], chid, sizeof *chid) != sizeof *chid) abort();
  close(p[0]);
  close(p[1]);
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  const int trips = argc > 1 ? atoi(argv[1]) : 20000;
  if (trips <= 0) {
    fprintf(stderr, "usage: bench_ipc [round trips per run]\n");
    return 2;
  }
  std::string node = (std::filesystem::temp_directory_path() / "ql-bench-ipc-XXXXXX").string();
  if (mkdtemp(node.data()) == nullptr) return 1;
  setenv("QUORLOG_NODE_DIR", (node + "/node").c_str(), 1);

  // Framing.
  IP_Msg *msg = IP_MsgCreate(nullptr, 256, 0);
  char plain[256 + IP_MSG_OVERHEAD];
  const double lisp = NsPerOp(kFramings, [&] {
    for (int i = 0; i < kFramings; i++) IP_MsgLisp(msg, 0, kFormat, kPoint, 1.5 + i, i);
  });
  const double writer = NsPerOp(kFramings, [&] {
    for (int i = 0; i < kFramings; i++) UT_LispString(plain, 256, kFormat, kPoint, 1.5 + i, i);
  });
  Report("IP_MsgLisp", lisp, writer, "UT_LispString");

  // Synchronous round trips of a 34-byte framed message.
  int framed_chid = 0, raw_chid = 0;
  const pid_t framed = Spawn(true, &framed_chid);
  const pid_t raw = Spawn(false, &raw_chid);
  IP_Task *me = IP_TaskCreateMe(0, "bench", nullptr, nullptr, 0);
  IP_Task *to = IP_TaskCreate(0, framed, framed_chid, "echo", nullptr, nullptr, 0, 0);
  IP_MsgBrevan(msg, "twelve bytes", 12, 11, 0);
  const double sync = NsPerOp(trips, [&] {
    for (int i = 0; i < trips; i++) {
      IP_MsgBrevan(msg, "twelve bytes", 12, 11, 0);
      if (IP_TaskSendSync(me, to, msg, msg) != 0) abort();
    }
  });
  const int coid = pf::ConnectAttach(0, raw, raw_chid, pf::kSideChannel, 0);
  char request[34] = {}, reply[279];
  const double bare = NsPerOp(trips, [&] {
    for (int i = 0; i < trips; i++) {
      if (pf::MsgSend(coid, request, sizeof request, reply, sizeof reply) < 0) abort();
    }
  });
  Report("IP_TaskSendSync round trip", sync, bare, "MsgSend/Receive/Reply");
  Stop(framed);
  Stop(raw);

  // Pulses received on the own channel.
  IP_MsgInfo info{};
  const double received = NsPerOp(kPulses, [&] {
    for (int i = 0; i < kPulses; i++) {
      pf::MsgSendPulse(me->coid, 10, 5, 0);
      IP_Receive(me, msg, &info);
    }
  });
  const double platform = NsPerOp(kPulses, [&] {
    for (int i = 0; i < kPulses; i++) {
      pf::MsgSendPulse(me->coid, 10, 5, 0);
      pf::MsgReceive(me->chid, msg->header, msg->size - 1, nullptr);
    }
  });
  Report("IP_Receive of a pulse (+ send)", received, platform, "MsgReceive (+ send)");

  IP_TaskDestroy(to);
  IP_TaskDestroy(me);
  IP_MsgDestroy(msg);
  std::error_code ignored;
  std::filesystem::remove_all(node, ignored);
  return 0;
}
