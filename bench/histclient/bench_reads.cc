// Exact and processed reads of a long history on a real node (name server, queue server, point
// server, quorlog), each figure beside its baseline:
//   - a year of 1 Hz samples of one point (31.5 M samples in 365 data files): time-weighted
//     mean, min and max over 1,000 intervals through the request protocol, against a plain
//     read() of the same bytes from the page cache (goal: at most 2 times);
//   - a chart of that year, end to end (qlquery chart to a PNG written), beside the plain read
//     (goal: under 1 s);
//   - a raw export of 5,000,000 samples to CSV through qlquery (goal: 5 M rows per second),
//     beside the plain read of their bytes.
// Usage: bench_reads [--quick] (30 days and 500,000 samples). Runs in a fresh directory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer/bench_table.h"
#include "histclient/hc_ipc.h"
#include "histclient/hc_reads.h"
#include "servers/sv_launch.h"

namespace fs = std::filesystem;

namespace {

using bench::Epoch;

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char *kPoint = "Ferolt_14_0117";
constexpr int kDaySamples = 86400;
constexpr int kIntervals = 1000;
constexpr int kRounds = 3;

[[noreturn]] void Fail(const std::string &why) {
  fprintf(stderr, "bench_reads: %s\n", why.c_str());
  exit(1);
}

std::string BuildDir() {
  const char *b = getenv("QL_BUILD_DIR");
  if (b != nullptr && *b != '\0') return b;
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
}

// Writes `days` daily files of 1 Hz samples ending at the local midnight before today; returns
// the first and last time and the files.
struct History {
  double t0, t1;
  std::vector<std::string> files;
};
History WriteYear(const std::string &dir, int days) {
  fs::create_directories(dir);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  tm.tm_mday -= days;
  History h{static_cast<double>(mktime(&tm)), 0, {}};
  std::vector<double> day(2 * kDaySamples);
  double t = h.t0;
  for (int d = 0; d < days; d++) {
    struct tm at {};
    const time_t seconds = static_cast<time_t>(t);
    localtime_r(&seconds, &at);
    char name[64];
    strftime(name, sizeof name, "%Y%m%d", &at);
    const std::string path = dir + "/" + kPoint + "." + name + ".dat";
    for (int i = 0; i < kDaySamples; i++, t += 1) {
      day[2 * i] = t;
      day[2 * i + 1] = 50 + 40 * std::sin(t / 3600.0) + (i % 7);
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(day.data(), 16, kDaySamples, f) != kDaySamples || fclose(f) != 0)
      Fail("cannot write " + path);
    h.files.push_back(path);
  }
  h.t1 = t - 1;
  return h;
}

// Seconds to read every byte of the files with read() into one buffer, best of kRounds.
double PlainRead(const std::vector<std::string> &files, size_t limit_bytes = SIZE_MAX) {
  std::vector<char> buf(1 << 20);
  double best = 1e9;
  for (int round = 0; round < kRounds; round++) {
    const auto start = Clock::now();
    size_t total = 0;
    for (const std::string &path : files) {
      const int fd = open(path.c_str(), O_RDONLY);
      ssize_t n;
      while (total < limit_bytes && (n = read(fd, buf.data(), buf.size())) > 0)
        total += static_cast<size_t>(n);
      close(fd);
      if (total >= limit_bytes) break;
    }
    best = std::min(best, Seconds(Clock::now() - start).count());
  }
  return best;
}

// Runs a program with its standard output to `out`; seconds it took.
double Run(const std::vector<std::string> &args, const std::string &out) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + args[1]);
  return Seconds(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  const int days = quick ? 30 : 365;
  const int64_t export_samples = quick ? 500000 : 5000000;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/bench_reads_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Fail("cannot make a directory");
  const std::string histories = dir + "/histories", node = dir + "/node";
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  setenv("QUORLOG_HISTORIES", histories.c_str(), 1);
  printf("writing %d days of 1 Hz samples of %s ...\n", days, kPoint);
  fflush(stdout);
  const History h = WriteYear(histories + "/" + kPoint, days);
  const double samples = static_cast<double>(days) * kDaySamples;

  sv::ServerProcess zorvek, brumel, vxserver, quorlog;
  const std::string bin = BuildDir();
  if (!zorvek.Start(bin + "/servers/zorvek", {}, node) ||
      !brumel.Start(bin + "/servers/brumel", {}, node) ||
      !vxserver.Start(bin + "/servers/vxserver", {"--domain", "default"}, node) ||
      !quorlog.Start(bin + "/historian/quorlog", {}, node))
    Fail("cannot start the node");

  IpcTransport transport("bench_reads");
  std::string error;
  if (transport.Connect(&error) != IpcTransport::Connected::kOk) Fail("no historian: " + error);
  HistorianClient client(&transport);

  const double plain = PlainRead(h.files);
  const double step = (h.t1 + 1 - h.t0) / kIntervals;
  double first = 0, best = 1e9, twa_sum = 0;
  for (int round = 0; round <= kRounds; round++) {
    const auto start = Clock::now();
    int rows = 0;
    twa_sum = 0;
    const Outcome o =
        ReadIntervals(&client, kPoint, h.t0, h.t1, step, [&](std::span<const IntervalRow> page) {
          for (const IntervalRow &r : page) twa_sum += r.twa + r.max;
          rows += static_cast<int>(page.size());
          return true;
        });
    const double took = Seconds(Clock::now() - start).count();
    if (!o.ok() || rows != kIntervals) Fail("processed read failed: " + o.detail);
    if (round == 0)
      first = took;
    else
      best = std::min(best, took);
  }
  printf(
      "%.0f samples in %d files (%.0f MB); the first processed read took %.3f s (it learns "
      "the chunks of every file once); checksum %.6g\n",
      samples, days, samples * 16 / 1e6, first, twa_sum);
  bench::Row("processed read: time-weighted mean, min, max over 1,000 intervals of the history",
             best * 1e3, "ms", "plain read() of the same bytes", plain * 1e3, "<= 2.00");

  const std::string qlquery = bin + "/tools/qlquery";
  const std::string png = dir + "/year.png";
  double chart = 1e9;
  for (int round = 0; round < kRounds; round++) {
    chart = std::min(chart, Run({qlquery, "chart", kPoint, "--from", Epoch(h.t0), "--to",
                                 Epoch(h.t1), "-o", png},
                                dir + "/chart.out"));
  }
  if (fs::file_size(png) == 0) Fail("no chart");
  bench::Row("chart of the history, end to end (qlquery chart to PNG)", chart * 1e3, "ms",
             "plain read() of the same bytes", plain * 1e3, "< 1000 ms");

  const double export_to = h.t0 + static_cast<double>(export_samples) - 1;
  const std::string csv = dir + "/export.csv";
  double exported = 1e9;
  for (int round = 0; round < kRounds; round++) {
    exported = std::min(
        exported,
        Run({qlquery, "export", kPoint, "--from", Epoch(h.t0), "--to", Epoch(export_to)}, csv));
  }
  const auto csv_bytes = fs::file_size(csv);
  const double plain_export = PlainRead(h.files, static_cast<size_t>(export_samples) * 16);
  printf("export: %lld rows, %.0f MB of CSV\n", static_cast<long long>(export_samples),
         csv_bytes / 1e6);
  bench::Row("raw export to CSV through qlquery, rows per second",
             static_cast<double>(export_samples) / exported / 1e6, "M rows/s",
             "plain read() of the same bytes",
             static_cast<double>(export_samples) / plain_export / 1e6, ">= 5 M rows/s");

  quorlog.Stop();
  vxserver.Stop();
  brumel.Stop();
  zorvek.Stop();
  fs::remove_all(dir);
  return 0;
}
