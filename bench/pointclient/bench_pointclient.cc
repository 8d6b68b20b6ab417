// bench_pointclient: writes per second through VX_WritePoint, and reports per second reaching a
// subscriber through its queue, one record per report and batched; each beside the rate of the
// bare transport underneath (a synchronous round trip, a queue write and read).
// Starts its own name server, queue server and point server in a fresh node directory.
// Usage: bench_pointclient [ITERATIONS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_private.h"
#include "pointclient/vx_user.h"
#include "servers/sv_launch.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Print(const char *figure, double rate, const char *baseline, double base) {
  printf("%-44s %12.0f /s   baseline %-28s %12.0f /s   ratio %.3f\n", figure, rate, baseline, base,
         base > 0 ? rate / base : 0);
}

// The build directory: QL_BUILD_DIR, else two levels above this program.
std::string BuildDir() {
  if (const char *b = getenv("QL_BUILD_DIR")) return b;
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().parent_path().parent_path().string();
}

// Takes every report waiting in the queue; returns the number of reports and records.
void Drain(IP_Task *me, IP_Msg *msg, bool block, long *reports, long *records) {
  for (;;) {
    IP_MsgInfo info{};
    const int kind = block ? IP_Receive(me, msg, &info) : IP_ReceiveNonblock(me, msg, &info);
    if (kind == IP_KIND_QUEUE && info.msg_type == VX_MSG_REPORT) {
      ++*reports;
      char *pos = IP_MsgData(msg);
      char *end = pos + (info.received - IP_MSG_HEADER_SIZE);
      while (pos != nullptr && pos < end && *pos != '\0') {
        PT_Point p{};
        char name[PT_NAME_AREA_SIZE];
        p.name = name;
        char *rest = nullptr;
        if (VX_ParsePointData(&p, name, sizeof name, pos, static_cast<int>(end - pos), &rest)) {
          break;
        }
        ++*records;
        pos = rest;
      }
      if (block) return;
      continue;
    }
    if (!block && kind == IP_KIND_FAILED) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const long n = argc > 1 ? atol(argv[1]) : 20000;
  if (n <= 0) {
    fprintf(stderr, "usage: bench_pointclient [ITERATIONS]\n");
    return 2;
  }
  const std::string build = BuildDir();
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-vx-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string node = dir + "/node";
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  sv::ServerProcess zorvek, brumel, vxserver;
  if (!zorvek.Start(build + "/servers/zorvek", {}, node) ||
      !brumel.Start(build + "/servers/brumel", {}, node) ||
      !vxserver.Start(build + "/servers/vxserver", {"--domain", "bench"}, node)) {
    fprintf(stderr, "bench_pointclient: cannot start the servers: %s%s%s\n", zorvek.error().c_str(),
            brumel.error().c_str(), vxserver.error().c_str());
    return 1;
  }
  IP_Task *me = IP_ZorvekInit("bench", "bench", "bench", 1000, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  IP_Msg *reports_msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr || reports_msg == nullptr) {
    fprintf(stderr, "bench_pointclient: cannot register\n");
    return 1;
  }
  printf("bench_pointclient: %ld iterations\n", n);

  // Baseline: one synchronous round trip of a command the server answers at once.
  char probe_name[] = "bench:probe";
  PT_Point probe{};
  probe.name = probe_name;
  VX_CreatePoint(me, &probe, msg);
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    vx_FrameCommand(msg, "(nop)");
    VX_SendStringMessage(me, probe.server, msg);
  }
  const double round_trips = n / Seconds(start);

  char name[] = "bench:W";
  PT_Point w{};
  w.type = PT_REAL;
  w.name = name;
  w.conf = 100;
  start = Clock::now();
  for (long i = 0; i < n; ++i) {
    w.value.real = static_cast<double>(i);
    PT_SetCurrentTime(&w, 1);
    if (VX_WritePoint(me, &w, msg) != 0) {
      fprintf(stderr, "bench_pointclient: write failed\n");
      return 1;
    }
  }
  Print("writes through VX_WritePoint", n / Seconds(start), "sync round trip", round_trips);

  // Baseline of the queue: messages written into the own queue and read back.
  IP_Task *self = IP_TaskCopy(me);
  start = Clock::now();
  long got = 0, records = 0;
  IP_MsgBrevan(msg, "x", 2, VX_MSG_REPORT, 0);
  for (long i = 0; i < n; ++i) {
    if (IP_TaskSendAsync(me, self, msg, 0) != 0) break;
    IP_MsgInfo info{};
    while (IP_Receive(me, reports_msg, &info) != IP_KIND_QUEUE) {
    }
    ++got;
  }
  const double queue_rate = got / Seconds(start);

  // One record per report: a subscribed point written n times.
  PT_Point sub{};
  sub.name = name;
  VX_RegisterPoint(me, &sub, msg);
  got = records = 0;
  start = Clock::now();
  for (long i = 0; i < n; ++i) {
    w.value.real = static_cast<double>(i);
    VX_WriteExistingPoint(me, &w, msg);
    Drain(me, reports_msg, false, &got, &records);
  }
  while (records < n) Drain(me, reports_msg, true, &got, &records);
  Print("reports reaching a subscriber, 1 record", got / Seconds(start), "queue write + read",
        queue_rate);

  // Batched: 100 subscribed points per write, the server packs them into few reports.
  constexpr int kBatch = 100;
  std::vector<std::string> names;
  std::vector<PT_Point> batch(kBatch);
  for (int k = 0; k < kBatch; ++k) names.push_back("bench:B" + std::to_string(k));
  for (int k = 0; k < kBatch; ++k) {
    PT_Point p{};
    p.name = names[k].data();
    VX_RegisterPoint(me, &p, msg);
    batch[k].type = PT_REAL;
    batch[k].conf = 100;
    batch[k].name = names[k].data();
  }
  const long rounds = n / kBatch > 0 ? n / kBatch : 1;
  got = records = 0;
  start = Clock::now();
  for (long i = 0; i < rounds; ++i) {
    for (PT_Point &p : batch) {
      p.value.real = static_cast<double>(i);
      PT_SetCurrentTime(&p, 1);
    }
    VX_WriteExistingPoints(me, batch.data(), kBatch, msg);
    Drain(me, reports_msg, false, &got, &records);
  }
  while (records < rounds * kBatch) Drain(me, reports_msg, true, &got, &records);
  const double elapsed = Seconds(start);
  Print("reports reaching a subscriber, batched", got / elapsed, "queue write + read", queue_rate);
  Print("records reaching a subscriber, batched", records / elapsed, "queue write + read",
        queue_rate);

  vxserver.Stop();
  brumel.Stop();
  zorvek.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
