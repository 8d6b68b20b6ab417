// qlweb beside its baselines, in one run on a node of its own:
//  1. a raw range of 5,000,000 samples as CSV over HTTP, beside qlquery's CSV of the same
//     range (goal: at least 0.7 of qlquery's rate);
//  2. 64 concurrent clients each asking a day of 1 Hz data in 1,000 intervals: latency p50 and
//     p99, beside one client alone, and the number of failed requests (goal: none);
//  3. qlweb's resident memory while it streams ranges of 1 M and 5 M samples (goal: flat).
// Usage: bench_qlweb [--quick]   (the quick run: 1 M samples, 16 clients)
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "servers/sv_launch.h"
#include "util/ut_le.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Epoch;
using bench::Program;
using bench::Seconds;
constexpr const char *kLong = "Ferolt_14_0117";  // the long range, 20 samples a second
constexpr const char *kDay = "Ferolt_14_0502";   // a day at 1 Hz
constexpr double kDayStep = 1.0;

// Writes n samples of `point`, t0 + i * dt, into day files under `histories`.
void WriteSamples(const std::string &histories, const std::string &point, double t0, double dt,
                  int64_t n) {
  const std::string dir = histories + "/" + point;
  std::filesystem::create_directories(dir);
  std::ofstream out;
  std::string open_date;
  std::vector<char> block;
  for (int64_t i = 0; i < n; ++i) {
    const double t = t0 + static_cast<double>(i) * dt;
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&when, &local);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d", &local);
    if (open_date != date) {
      if (out.is_open()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
      out.close();
      out.open(dir + "/" + point + "." + date + ".dat", std::ios::binary | std::ios::app);
      open_date = date;
    }
    char bytes[16];
    const double v = std::sin(static_cast<double>(i) / 1000.0) * 100;
    UT_PutLE64(bytes, std::bit_cast<uint64_t>(t));
    UT_PutLE64(bytes + 8, std::bit_cast<uint64_t>(v));
    block.insert(block.end(), bytes, bytes + 16);
    if (block.size() >= (1u << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

int64_t Resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Web {
  pid_t pid = -1;
  int err = -1;
  int port = 0;
};

bool StartWeb(const std::string &node, Web *web) {
  web->pid = sv::Spawn(Program("qlweb", "qlweb"), {"--listen", "127.0.0.1:0", "--node", node},
                       &node, STDERR_FILENO, &web->err);
  std::string text;
  bool ok = false;
  const std::string line =
      sv::ReadLine(web->err, text, Clock::now() + std::chrono::seconds(10), &ok);
  const std::string prefix = "qlweb: ready on http://127.0.0.1:";
  // The line may come after a log time stamp and level.
  const size_t at = line.find(prefix);
  if (!ok || at == std::string::npos) return false;
  web->port = std::stoi(line.substr(at + prefix.size()));
  return true;
}

void StopWeb(Web *web) {
  if (web->pid <= 0) return;
  bench::StopAndReap(web->pid, std::chrono::seconds(10));
  close(web->err);
}

// qlquery's CSV of the range to /dev/null; its time, or -1.
double TimeQlquery(const std::string &node, const std::string &point, double t0, double t1) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::string program = Program("tools", "qlquery");
    std::vector<std::string> args{program,  "--node",  node,   "range",  point,
                                  "--from", Epoch(t0), "--to", Epoch(t1)};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Seconds(Clock::now() - start);
}

// The CSV of the range over HTTP, each byte looked at once (the rows counted); its time, or
// -1. *peak gets qlweb's largest resident size while it streamed.
double TimeHttp(const Web &web, const std::string &point, double t0, double t1, int64_t *rows,
                int64_t *peak) {
  httplib::Client client("127.0.0.1", web.port);
  client.set_read_timeout(300, 0);
  *rows = 0;
  *peak = 0;
  int64_t bytes = 0, next_probe = 0;
  const auto start = Clock::now();
  auto r = client.Get(
      ("/api/v1/range?format=csv&point=" + point + "&from=" + Epoch(t0) + "&to=" + Epoch(t1))
          .c_str(),
      [&](const char *data, size_t n) {
        *rows += std::count(data, data + n, '\n');
        bytes += static_cast<int64_t>(n);
        if (bytes >= next_probe) {
          *peak = std::max(*peak, Resident(web.pid));
          next_probe = bytes + (4 << 20);
        }
        return true;
      });
  const double seconds = Seconds(Clock::now() - start);
  if (!r || r->status != 200) return -1;
  --*rows;  // the header
  return seconds;
}

// One figure beside its baseline as a row of the table that scripts/bench.sh collects.
void Row(const std::string &figure, double value, const char *unit, const char *baseline,
         double base, const char *goal) {
  printf("| %s | %.3g %s | %s | %.3g %s | %.2f | %s |\n", figure.c_str(), value, unit, baseline,
         base, unit, base != 0 ? value / base : 0.0, goal);
  fflush(stdout);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  const int64_t long_samples = quick ? 1000000 : 5000000;
  const int64_t short_samples = 1000000;
  const int clients = quick ? 16 : 64;
  const int requests_each = quick ? 5 : 10;

  std::string pattern = (std::filesystem::temp_directory_path() / "qlbench-web-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern, node = dir + "/node", histories = dir + "/histories";
  std::filesystem::create_directories(histories);
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  setenv("QUORLOG_HISTORIES", histories.c_str(), 1);

  // Ten days back: the long range at 20 Hz over its days, a day at 1 Hz after it.
  const double day0 = std::floor(static_cast<double>(time(nullptr)) / 86400) * 86400 - 10 * 86400;
  const double long_dt = 0.05;
  WriteSamples(histories, kLong, day0, long_dt, long_samples);
  const double day_t0 = day0 + 6 * 86400;
  WriteSamples(histories, kDay, day_t0, kDayStep, 86400);

  sv::ServerProcess zorvek, brumel, vxserver, quorlog;
  Web web;
  int failed = 0;
  if (!zorvek.Start(Program("servers", "zorvek"), {}, node) ||
      !brumel.Start(Program("servers", "brumel"), {}, node) ||
      !vxserver.Start(Program("servers", "vxserver"), {"--domain", "default"}, node) ||
      !quorlog.Start(Program("historian", "quorlog"), {}, node) || !StartWeb(node, &web)) {
    fprintf(stderr, "bench_qlweb: the node did not start\n");
    failed = 1;
  }

  if (!failed) {
    // 1. The long range: qlquery, then HTTP, each twice; the better of each.
    const double t0 = day0, t1 = day0 + static_cast<double>(long_samples) * long_dt;
    double q = 1e9, h = 1e9;
    int64_t rows = 0, peak_long = 0, peak_short = 0;
    for (int run = 0; run < 2; ++run) {
      const double qs = TimeQlquery(node, kLong, t0, t1);
      int64_t peak = 0;
      const double hs = TimeHttp(web, kLong, t0, t1, &rows, &peak);
      if (qs < 0 || hs < 0 || rows != long_samples) {
        fprintf(stderr,
                "bench_qlweb: the long range failed (qlquery %.3f s, HTTP %.3f s, %lld rows)\n", qs,
                hs, static_cast<long long>(rows));
        failed = 1;
        break;
      }
      q = std::min(q, qs);
      h = std::min(h, hs);
      peak_long = std::max(peak_long, peak);
    }
    if (!failed) {
      const double n = static_cast<double>(long_samples);
      printf("raw range, %lld samples as CSV: HTTP %.3f s (%.2f M/s), qlquery %.3f s (%.2f M/s)\n",
             static_cast<long long>(long_samples), h, n / h / 1e6, q, n / q / 1e6);
      Row(("qlweb raw range as CSV over HTTP, " + std::to_string(long_samples / 1000000) +
           " M samples")
              .c_str(),
          n / h / 1e6, "M samples/s", "qlquery range, same range, CSV", n / q / 1e6, ">= 0.70");
      // 3. Memory while streaming: a shorter range beside the long one.
      int64_t short_rows = 0;
      TimeHttp(web, kLong, t0, t0 + static_cast<double>(short_samples) * long_dt, &short_rows,
               &peak_short);
      printf("qlweb resident while streaming: %.1f MB for %lld samples, %.1f MB for %lld\n",
             static_cast<double>(peak_short) / 1e6, static_cast<long long>(short_rows),
             static_cast<double>(peak_long) / 1e6, static_cast<long long>(long_samples));
      Row("qlweb resident memory streaming the long range", static_cast<double>(peak_long) / 1e6,
          "MB", "streaming 1 M samples", static_cast<double>(peak_short) / 1e6, "<= 1.10");
    }

    // 2. Processed reads: a day at 1 Hz in 1,000 intervals, one client alone, then many.
    const std::string path = std::string("/api/v1/processed?intervals=1000&point=") + kDay +
                             "&from=" + Epoch(day_t0) + "&to=" + Epoch(day_t0 + 86400);
    auto one = [&](httplib::Client &c, std::vector<double> *lat, std::atomic<int> *bad) {
      const auto start = Clock::now();
      auto r = c.Get(path.c_str());
      lat->push_back(Seconds(Clock::now() - start));
      if (!r || r->status != 200 || r->body.find("\"rows\":[") == std::string::npos) ++*bad;
    };
    std::vector<double> alone;
    std::atomic<int> bad{0};
    {
      httplib::Client c("127.0.0.1", web.port);
      for (int i = 0; i < 20; ++i) one(c, &alone, &bad);
    }
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        httplib::Client c("127.0.0.1", web.port);
        c.set_read_timeout(60, 0);
        for (int i = 0; i < requests_each; ++i) one(c, &lat[k], &bad);
      });
    }
    for (auto &t : threads) t.join();
    const double wall = Seconds(Clock::now() - start);
    std::vector<double> all;
    for (auto &l : lat) all.insert(all.end(), l.begin(), l.end());
    printf(
        "%d clients x %d requests, a day of 1 Hz in 1000 intervals: p50 %.1f ms, p99 %.1f ms, "
        "%.0f requests/s, %d failed; one client alone: p50 %.1f ms\n",
        clients, requests_each, Percentile(all, 0.5) * 1e3, Percentile(all, 0.99) * 1e3,
        static_cast<double>(all.size()) / wall, bad.load(), Percentile(alone, 0.5) * 1e3);
    Row("qlweb processed read, " + std::to_string(clients) + " clients, p50",
        Percentile(all, 0.5) * 1e3, "ms", "one client alone, p50", Percentile(alone, 0.5) * 1e3,
        "-");
    Row("qlweb processed read, " + std::to_string(clients) + " clients, p99",
        Percentile(all, 0.99) * 1e3, "ms", "one client alone, p50", Percentile(alone, 0.5) * 1e3,
        "-");
    if (bad.load() != 0) failed = 1;
  }

  StopWeb(&web);
  quorlog.Stop();
  vxserver.Stop();
  brumel.Stop();
  zorvek.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failed;
}
