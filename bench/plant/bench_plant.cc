// A node at plant scale: for each size, a configuration of that many points in the domain
// "default", a point server that moves every one of them once a second (--simulate-config),
// and the historian recording them. Prints per size the start-up time of the historian, its
// resident memory per point, the ingest rate it kept up with, the time of a flush of every
// point, the time of a whole "points" listing, and the samples lost: every point must hold a
// sample of every simulator step inside the measured window. The growth from one size to the
// next is printed beside the growth of the points, so linear cost shows as a ratio near 1.
//
//   bench_plant [SIZES [SECONDS]]      default: 1000,10000,100000 20;  --quick: 1000,10000 8
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "histclient/hc_client.h"
#include "histclient/hc_ipc.h"
#include "histclient/hc_points.h"
#include "servers/sv_launch.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kStartLimit = 240;  // seconds the historian may take to get ready

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Program(const std::string &relative) {
  return sv::BuildDir() + "/" + relative;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

void WriteConfig(const std::string &path, int n) {
  std::ofstream out(path);
  for (int i = 1; i <= n; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Plant_%06d", i);
    out << "[[point]]\nname = \"" << name << "\"\ndomain = \"default\"\ndescription = \"Unit "
        << (i - 1) / 100 + 1 << " measurement " << i
        << "\"\nunit = \"bar\"\nlow = 0\nhigh = 100\n\n";
  }
}

// The historian, started by hand: at 100,000 points its start-up takes longer than the
// launcher helpers wait. Its output goes to `log`; Ready waits for its ready line.
class Historian {
 public:
  bool Start(const std::vector<std::string> &args, const std::string &log) {
    log_ = log;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> argv;
      const std::string program = Program("historian/quorlog");
      argv.push_back(const_cast<char *>(program.c_str()));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }
  bool Ready(double limit_seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit_seconds);
    while (Clock::now() < deadline) {
      std::ifstream in(log_);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (text.find("quorlog: ready") != std::string::npos) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Historian() { Stop(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

struct Result {
  int points = 0;
  double startup = 0;        // s, historian start to its ready line
  double rss_per_point = 0;  // bytes
  double ingest = 0;         // samples per second stored in the window
  double flush = 0;          // s
  double listing = 0;        // s
  long lost = 0;             // samples missing in the window
  long steps = 0;            // simulator steps in the window
  bool ok = false;
};

// The samples of every point's data files with lo < t < hi: per point the count, and the set
// of all time stamps seen (every step stamps all points alike).
void CountSamples(const std::string &histories, double lo, double hi, std::vector<long> *counts,
                  std::set<double> *stamps) {
  for (const auto &dir : fs::directory_iterator(histories)) {
    if (!dir.is_directory()) continue;
    long n = 0;
    for (const auto &f : fs::directory_iterator(dir.path())) {
      std::ifstream in(f.path(), std::ios::binary);
      double pair[2];
      while (in.read(reinterpret_cast<char *>(pair), sizeof pair)) {
        if (pair[0] > lo && pair[0] < hi) {
          ++n;
          stamps->insert(pair[0]);
        }
      }
    }
    counts->push_back(n);
  }
}

Result Run(int n, int seconds) {
  Result r;
  r.points = n;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qlplant-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return r;
  const std::string node = dir + "/node", histories = dir + "/histories", config = dir + "/p.toml";
  WriteConfig(config, n);
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  sv::ServerProcess zorvek, brumel, vx;
  Historian historian;
  if (!zorvek.Start(Program("servers/zorvek"), {}, node) ||
      !brumel.Start(Program("servers/brumel"), {}, node) ||
      !vx.Start(Program("servers/vxserver"), {"--simulate-config", config, "--rate", "1"}, node)) {
    fprintf(stderr, "bench_plant: the servers did not start\n");
    return r;
  }
  const auto t0 = Clock::now();
  if (!historian.Start({"--config", config, "--histories", histories}, dir + "/quorlog.log") ||
      !historian.Ready(kStartLimit)) {
    fprintf(stderr, "bench_plant: quorlog did not get ready; see its log\n");
    return r;
  }
  r.startup = Seconds(t0, Clock::now());
  // Two steps to settle, then the measured window.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double lo = Now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double hi = Now();
  r.rss_per_point = RssKb(historian.pid()) * 1024.0 / n;
  vx.Stop();  // no more samples; what is on its way is in the historian's queue
  std::this_thread::sleep_for(std::chrono::seconds(1));

  IpcTransport transport("bench_plant");
  std::string error;
  if (transport.Connect(&error) != IpcTransport::Connected::kOk) {
    fprintf(stderr, "bench_plant: no historian: %s\n", error.c_str());
    return r;
  }
  HistorianClient client(&transport);
  auto t = Clock::now();
  const Outcome flushed = client.Flush();
  r.flush = Seconds(t, Clock::now());
  t = Clock::now();
  int32_t count = 0, listed = 0;
  const Outcome listing = ReadPoints(
      &transport,
      [&](const RecordedPoint &) {
        ++listed;
        return true;
      },
      &count);
  r.listing = Seconds(t, Clock::now());
  historian.Stop();
  brumel.Stop();
  zorvek.Stop();

  std::vector<long> counts;
  std::set<double> stamps;
  CountSamples(histories, lo, hi, &counts, &stamps);
  r.steps = static_cast<long>(stamps.size());
  long stored = 0;
  for (long c : counts) {
    stored += c;
    r.lost += r.steps - c;
  }
  r.lost += (n - static_cast<long>(counts.size())) * r.steps;
  r.ingest = stored / (hi - lo);
  r.ok = flushed.ok() && listing.ok() && listed == n && count == n;
  if (!r.ok)
    fprintf(stderr, "bench_plant: flush or points failed, or %d of %d listed\n", listed, n);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  std::string sizes = "1000,10000,100000";
  int seconds = 20;
  if (argc > 1 && strcmp(argv[1], "--quick") == 0) {
    sizes = "1000,10000";
    seconds = 8;
  } else {
    if (argc > 1) sizes = argv[1];
    if (argc > 2) seconds = atoi(argv[2]);
  }
  std::vector<Result> results;
  std::stringstream list(sizes);
  for (std::string item; std::getline(list, item, ',');) {
    const int n = atoi(item.c_str());
    if (n <= 0) continue;
    Result r = Run(n, seconds);
    printf(
        "plant %d points, %d s window: start-up %.2f s, %.0f bytes resident per point, "
        "ingest %.0f samples/s, flush %.3f s, points listing %.3f s, %ld steps, %ld lost%s\n",
        n, seconds, r.startup, r.rss_per_point, r.ingest, r.flush, r.listing, r.steps, r.lost,
        r.ok ? "" : " (FAILED)");
    fflush(stdout);
    results.push_back(r);
  }
  // Rows for docs/PERFORMANCE.md: each size beside the one before it.
  int status = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const Result &r = results[i];
    status |= r.ok && r.lost == 0 ? 0 : 1;
    printf(
        "| plant, %d points changing once a second: start-up / memory per point / ingest / "
        "flush / points listing / lost | %.2f s / %.0f B / %.0f samples/s / %.3f s / %.3f s / "
        "%ld | two sample buffers | 6400 B per point | %.2f | 0 lost |\n",
        r.points, r.startup, r.rss_per_point, r.ingest, r.flush, r.listing, r.lost,
        r.rss_per_point / 6400);
    if (i == 0) continue;
    const Result &p = results[i - 1];
    const double grow = static_cast<double>(r.points) / p.points;
    printf(
        "| plant, growth %d -> %d points (x%.0f): start-up / flush / points listing | x%.1f / "
        "x%.1f / x%.1f | the points | x%.0f | %.2f / %.2f / %.2f | <= 1.5 (linear) |\n",
        p.points, r.points, grow, r.startup / p.startup, r.flush / p.flush, r.listing / p.listing,
        grow, r.startup / p.startup / grow, r.flush / p.flush / grow, r.listing / p.listing / grow);
  }
  return status;
}
