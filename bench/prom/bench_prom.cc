// The Prometheus side beside its baselines, in one run on a node of its own:
//  1. qlweb's query_range of a day of 1 Hz samples with a 60 s step (avg_over_time and
//     max_over_time, 1,440 steps), beside the same processed read through `qlquery intervals`;
//  2. qlforward into a real Prometheus (Debian's `prometheus`, remote-write receiver): samples
//     per second while the point server ingests as fast as it can (counted from the first write
//     until the receiver took the last), beside the point server's ingest rate into the
//     historian in the same run (first write until the historian holds the last); and the rate
//     at which a new qlforward sends the same samples as a backlog (goal: it keeps up).
// Usage: bench_prom [--quick]   (the quick run: 50,000 samples instead of 200,000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer/bench_table.h"
#include "forward/fw_tail.h"
#include "histclient/hc_reads.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "servers/sv_launch.h"
#include "util/ut_le.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Epoch;
using bench::Median;
using bench::Program;
using bench::Seconds;
constexpr const char *kDay = "Ferolt_14_0502";
constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303"};
constexpr int kPointCount = 10;
constexpr int kPerWrite = 100;      // records per write to the point server
constexpr double kSpacing = 0.001;  // seconds between two samples of one point
constexpr int kRuns = 9;            // latency runs; the median counts
constexpr auto kDeadline = std::chrono::seconds(240);

// What a failure stops before it ends the run: every program started, and the scratch directory.
std::vector<pid_t> Started;
std::string Scratch;

[[noreturn]] void Fail(const std::string &why) {
  fprintf(stderr, "bench_prom: %s\n", why.c_str());
  for (auto it = Started.rbegin(); it != Started.rend(); ++it) kill(*it, SIGTERM);
  for (pid_t p : Started) waitpid(p, nullptr, 0);
  std::error_code ec;
  if (!Scratch.empty()) std::filesystem::remove_all(Scratch, ec);
  exit(1);
}

// A TCP port on 127.0.0.1 that was free when asked.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// A day file of n samples at 1 Hz from t0.
void WriteDay(const std::string &histories, const std::string &point, double t0, int64_t n) {
  const std::string dir = histories + "/" + point;
  std::filesystem::create_directories(dir);
  const time_t when = static_cast<time_t>(t0);
  struct tm local {};
  localtime_r(&when, &local);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &local);
  std::ofstream out(dir + "/" + point + "." + date + ".dat", std::ios::binary);
  std::vector<char> block(static_cast<size_t>(n) * 16);
  for (int64_t i = 0; i < n; ++i) {
    UT_PutLE64(block.data() + i * 16, std::bit_cast<uint64_t>(t0 + static_cast<double>(i)));
    UT_PutLE64(block.data() + i * 16 + 8, std::bit_cast<uint64_t>(std::sin(i / 500.0) * 100));
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// A program with its standard error on a pipe, ready once it printed `ready` (its first line).
struct Proc {
  pid_t pid = -1;
  int err = -1;
  std::string line;
};
Proc Start(const std::string &program, const std::vector<std::string> &args,
           const std::string &node) {
  Proc p;
  p.pid = sv::Spawn(program, args, &node, STDERR_FILENO, &p.err);
  if (p.pid > 0) Started.push_back(p.pid);
  std::string text;
  bool ok = false;
  p.line = sv::ReadLine(p.err, text, Clock::now() + std::chrono::seconds(20), &ok);
  if (!ok || p.line.find("ready") == std::string::npos) Fail(program + " did not start: " + text);
  // Its later output is read and dropped, so that it never blocks on a full pipe.
  std::thread([fd = p.err] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  return p;
}
void Stop(Proc *p) {
  if (p->pid <= 0) return;
  bench::StopAndReap(p->pid, std::chrono::seconds(20));
  p->pid = -1;
}

// A real Prometheus as a remote-write receiver, in `dir`.
pid_t StartPrometheus(const std::string &dir, int port) {
  std::ofstream(dir + "/prometheus.yml") << "global: {}\n";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string a[] = {"prometheus", "--config.file=" + dir + "/prometheus.yml",
                             "--storage.tsdb.path=" + dir + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(port),
                             "--web.enable-remote-write-receiver"};
    std::vector<char *> argv;
    for (const std::string &s : a) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    execv("/usr/bin/prometheus", argv.data());
    _exit(127);
  }
  Started.push_back(pid);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    httplib::Client c("127.0.0.1", port);
    const auto r = c.Get("/-/ready");
    if (r && r->status == 200) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Fail("prometheus did not start (bash scripts/deps.sh installs it)");
}

long long Metric(int port, const std::string &name) {
  httplib::Client c("127.0.0.1", port);
  const auto r = c.Get("/metrics");
  if (!r) return -1;
  const size_t at = r->body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoll(r->body.substr(at + name.size() + 2));
}

// Waits until qlforward at `port` has sent `n` samples; the time since `start`.
double AwaitSent(int port, long long n, Clock::time_point start) {
  while (Metric(port, "qlforward_samples_sent_total") < n) {
    if (Clock::now() - start > kDeadline) Fail("qlforward did not send every sample in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Seconds(Clock::now() - start);
}

// `qlquery intervals` of the day to /dev/null; its time.
double TimeQlquery(const std::string &node, double t0, double t1) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::string program = Program("tools", "qlquery");
    std::vector<std::string> args{program,   "--node", node,      "intervals", kDay, "--from",
                                  Epoch(t0), "--to",   Epoch(t1), "--step",    "60"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("qlquery intervals failed");
  return Seconds(Clock::now() - start);
}

// Writes n samples spread over the ten points from a child process (a client of the node),
// kPerWrite records per write.
pid_t WriteSamples(const std::string &node, int64_t n, double base) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  IP_Task *me = IP_TaskCreateMe(0, "bench-prom-writer", nullptr, nullptr, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr) _exit(2);
  std::vector<PT_Point> recs(kPerWrite);
  for (int64_t i = 0; i < n; i += kPerWrite) {
    for (int k = 0; k < kPerWrite; ++k) {
      const int64_t j = i + k;
      const double t = base + static_cast<double>(j / kPointCount) * kSpacing;
      recs[k] = PT_Point{};
      recs[k].name = const_cast<char *>(kPoints[j % kPointCount]);
      recs[k].type = PT_REAL;
      recs[k].value.real = static_cast<double>(j);
      recs[k].conf = 100;
      recs[k].seconds = static_cast<uint32_t>(std::floor(t));
      recs[k].nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
    }
    if (VX_WriteExistingPoints(me, recs.data(), kPerWrite, msg) != 0) _exit(1);
  }
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  const int64_t samples = quick ? 50000 : 200000;

  std::string pattern = (std::filesystem::temp_directory_path() / "qlbench-prom-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern, node = dir + "/node", histories = dir + "/histories";
  Scratch = dir;
  std::filesystem::create_directories(histories);
  std::filesystem::create_directories(dir + "/prom");
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  setenv("QUORLOG_HISTORIES", histories.c_str(), 1);
  const double day_t0 = std::floor(static_cast<double>(time(nullptr))) - 2 * 86400;
  WriteDay(histories, kDay, day_t0, 86400);

  sv::ServerProcess zorvek, brumel, vxserver, quorlog;
  if (!zorvek.Start(Program("servers", "zorvek"), {}, node) ||
      !brumel.Start(Program("servers", "brumel"), {}, node) ||
      !vxserver.Start(Program("servers", "vxserver"), {"--domain", "default"}, node) ||
      !quorlog.Start(Program("historian", "quorlog"), {}, node)) {
    Fail("the node did not start");
  }
  for (sv::ServerProcess *p : {&zorvek, &brumel, &vxserver, &quorlog}) Started.push_back(p->pid());
  Proc web = Start(Program("qlweb", "qlweb"), {"--listen", "127.0.0.1:0", "--node", node}, node);
  const std::string prefix = "ready on http://127.0.0.1:";
  const int web_port = std::stoi(web.line.substr(web.line.find(prefix) + prefix.size()));

  // 1. query_range of the day, 1,440 steps, beside qlquery's processed read of the same.
  const double t0 = day_t0, t1 = day_t0 + 86400;
  for (const char *function : {"avg_over_time", "max_over_time"}) {
    std::vector<double> http, cli;
    for (int run = 0; run < kRuns; ++run) {
      httplib::Client c("127.0.0.1", web_port);
      c.set_read_timeout(60, 0);
      const httplib::Params params = {{"query", std::string(function) + "(" + kDay + "[60s])"},
                                      {"start", Epoch(t0 + 60)},
                                      {"end", Epoch(t1)},
                                      {"step", "60"}};
      const auto start = Clock::now();
      const auto r = c.Post("/api/v1/query_range", params);
      http.push_back(Seconds(Clock::now() - start));
      if (!r || r->status != 200 || std::count(r->body.begin(), r->body.end(), '[') < 1440) {
        Fail(std::string("query_range failed: ") + (r ? r->body.substr(0, 200) : "no answer"));
      }
      cli.push_back(TimeQlquery(node, t0, t1));
    }
    printf(
        "query_range %s of a day at 1 Hz, 60 s step: %.1f ms (median of %d); qlquery "
        "intervals of the same: %.1f ms\n",
        function, Median(http) * 1e3, kRuns, Median(cli) * 1e3);
    bench::Row(
        (std::string("qlweb query_range ") + function + ", a day at 1 Hz, 60 s step").c_str(),
        Median(http) * 1e3, "ms", "qlquery intervals, same day and step", Median(cli) * 1e3,
        "<= 2.00");
  }
  Stop(&web);

  // 2. qlforward into Prometheus while the point server ingests, and as a backlog.
  const int prom_port = FreePort();
  const pid_t prom = StartPrometheus(dir + "/prom", prom_port);
  const std::string receiver = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/write";
  const int live_port = FreePort();
  Proc live = Start(Program("forward", "qlforward"),
                    {"--receiver", receiver, "--spool", dir + "/spool-live", "--interval", "0.05",
                     "--label", "run=live", "--listen", "127.0.0.1:" + std::to_string(live_port)},
                    node);
  // The historian's first sample of each point (taken when it subscribed) is forwarded too.
  AwaitSent(live_port, kPointCount, Clock::now());
  const double base = std::floor(static_cast<double>(time(nullptr))) + 1;
  const double last_t = base + static_cast<double>((samples - 1) / kPointCount) * kSpacing;
  fw::HistorianLink link;
  HistorianClient historian(&link);
  const auto start = Clock::now();
  const pid_t writer = WriteSamples(node, samples, base);
  int status = 0;
  waitpid(writer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the writes failed");
  // Ingest ends when the historian holds the last sample of every point.
  for (const char *p : kPoints) {
    for (;;) {
      std::vector<AtRow> rows;
      const std::vector<double> at = {last_t + 1};
      if (ValuesAt(&historian, p, at, &rows).ok() && !rows.empty() &&
          rows[0].sample_t >= last_t - 1e-6) {
        break;
      }
      if (Clock::now() - start > kDeadline) Fail("the historian did not get every sample");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double ingest = Seconds(Clock::now() - start);
  const double forwarded = AwaitSent(live_port, samples + kPointCount, start);
  const double n = static_cast<double>(samples);
  printf(
      "%lld samples: point server ingest into the historian %.2f s (%.0f samples/s); "
      "qlforward into Prometheus, live, %.2f s (%.0f samples/s)\n",
      static_cast<long long>(samples), ingest, n / ingest, forwarded, n / forwarded);
  bench::Row("qlforward into Prometheus while the point server ingests", n / forwarded, "samples/s",
             "point server ingest into the historian, same run", n / ingest, ">= 0.90");
  Stop(&live);

  const int backlog_port = FreePort();
  const auto backlog_start = Clock::now();
  Proc backlog = Start(Program("forward", "qlforward"),
                       {"--receiver", receiver, "--spool", dir + "/spool-backlog", "--label",
                        "run=backlog", "--listen", "127.0.0.1:" + std::to_string(backlog_port)},
                       node);
  const double drained = AwaitSent(backlog_port, samples + kPointCount, backlog_start);
  printf("qlforward, the same samples as a backlog: %.2f s (%.0f samples/s)\n", drained,
         n / drained);
  bench::Row("qlforward into Prometheus, a backlog", n / drained, "samples/s",
             "point server ingest into the historian, same run", n / ingest, ">= 1.00");
  Stop(&backlog);

  kill(prom, SIGTERM);
  waitpid(prom, &status, 0);
  quorlog.Stop();
  vxserver.Stop();
  brumel.Stop();
  zorvek.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
