// The historian on a real node (name server, queue server, point server, quorlog), each figure
// beside its baseline:
//   - ingest: point changes of the ten points written through the point server as fast as the
//     whole path takes them, one record per report and ten records per report; samples stored
//     per second, and samples lost (the data files after a flush against what was written);
//   - requests: interpolate, length, one read and destroy of a 100-sample range per second,
//     and one such request against one raw round trip of the platform layer;
//   - resident memory of the historian while it ingests (goal: under 4 MB);
//   - start-up with 3,650 data files per point against start-up over empty directories.
// Usage: bench_historian [samples per ingest round]. Runs in a fresh directory of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_echo.h"
#include "filestore/filedb.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "pointclient/vx_parse.h"
#include "pointclient/vx_user.h"
#include "servers/sv_launch.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};
constexpr int kPointCount = 10;
constexpr int kPage = 125;  // samples in one read reply at most
constexpr int kRangeSamples = 100;
constexpr int kRecentSamples = 150;  // fewer than a buffer holds: all of them in memory
constexpr int kFilesPerPoint = 3650;
constexpr double kMemoryGoal = 4.0;  // MB
constexpr int kStartRounds = 3;

// Thrown so that the servers started so far are stopped on the way out.
[[noreturn]] void Fail(const std::string &what) {
  throw std::runtime_error(what + " (" + strerror(errno) + ")");
}

std::string BuildDir() {
  const char *build = getenv("QL_BUILD_DIR");
  if (build != nullptr) return build;
  // The bench lives in <build>/bench/historian.
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
}

// Resident set of a process in MB, 0 when unknown.
double ResidentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

size_t StoredSamples(const std::string &histories) {
  size_t bytes = 0;
  for (const char *p : kPoints) {
    std::string dir = histories + "/" + p;
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::directory_iterator(dir)) bytes += fs::file_size(e.path());
  }
  return bytes / kSampleSize;
}

class Node {
 public:
  // The bench process registers as a client only once (with_client), on the first node.
  Node(const std::string &dir, bool with_client) : dir_(dir) {
    histories_ = dir + "/histories";
    setenv("QUORLOG_NODE_DIR", (dir + "/node").c_str(), 1);
    setenv("QUORLOG_HISTORIES", histories_.c_str(), 1);
    // The samples of each round lie after the clock (earlier ones would be refused as late
    // behind the point server's own first values), up to days ahead.
    setenv("QUORLOG_FUTURE_TOLERANCE", "1e8", 1);
    Start(&zorvek_, "servers/zorvek", {});
    Start(&brumel_, "servers/brumel", {});
    Start(&vxserver_, "servers/vxserver", {"--domain", "default", "--backlog", "1000000"});
    if (!with_client) return;
    std::string name = "bench" + std::to_string(getpid());
    me_ = IP_ZorvekInit(name.c_str(), nullptr, name.c_str(), 0, 0);
    msg_ = IP_MsgCreate(nullptr, 0, 0);
    if (me_ == nullptr || msg_ == nullptr) Fail("client registration");
  }

  ~Node() {
    quorlog_.Stop();
    if (historian_ != nullptr) IP_TaskDestroy(historian_);
    vxserver_.Stop();
    brumel_.Stop();
    zorvek_.Stop();
  }

  // Starts quorlog and returns the seconds until it said it is ready.
  double StartHistorian() {
    auto begin = Clock::now();
    Start(&quorlog_, "historian/quorlog", {});
    double took = Seconds(Clock::now() - begin).count();
    if (me_ == nullptr) return took;
    if (historian_ != nullptr) IP_TaskDestroy(historian_);
    historian_ = IP_TaskNew();
    if (IP_ZorvekLookup("quorlog", historian_) != 0) Fail("lookup of quorlog");
    return took;
  }

  void StopHistorian() {
    if (quorlog_.pid() > 0 && quorlog_.Stop() != 0) Fail("quorlog did not stop cleanly");
    if (historian_ != nullptr) IP_TaskDestroy(historian_);
    historian_ = nullptr;
  }

  // One request; the reply's data.
  std::string Request(const std::string &text) {
    IP_MsgBrevan(msg_, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0);
    if (IP_TaskSendSync(me_, historian_, msg_, msg_) != 0) Fail("request " + text);
    return std::string(IP_MsgData(msg_), IP_HeaderLength(msg_->header));
  }

  // The four requests of one range read, its first page only; the samples read.
  int RangeRead(double t0, double t1, const char *point) {
    char text[128];
    snprintf(text, sizeof text, "interpolate %.6f %.6f %s", t0, t1, point);
    std::string id = Request(text).c_str();
    int length = std::atoi(Request("buffer_id_lenght " + id).c_str());
    std::string page =
        Request("buffer_id_read " + id + " 0 " + std::to_string(std::min(length, kPage)));
    Request("buffer_id_destroy " + id);
    return static_cast<int>(page.size() / kSampleSize);
  }

  // A message without the system header: the historian's shortest answer.
  void Foreign() {
    char reply[16];
    if (IP_TaskSendRaw(historian_, "x", 2, reply, sizeof reply) != 0) Fail("foreign message");
  }

  // Writes `per_point` values of every point, stamped 1 ms apart from `start`: one write per
  // record, or one batch of the ten points per step. While writing, samples the historian's
  // resident memory into *rss_max.
  void Ingest(int per_point, double start, bool batched, double *rss_max) {
    char names[kPointCount][PT_NAME_AREA_SIZE];
    PT_Point points[kPointCount];
    for (int p = 0; p < kPointCount; p++) snprintf(names[p], sizeof names[p], "%s", kPoints[p]);
    for (int i = 0; i < per_point; i++) {
      double t = start + i * 0.001;
      for (int p = 0; p < kPointCount; p++) {
        points[p] = PT_Point{};
        points[p].type = PT_REAL;
        points[p].value.real = i;
        points[p].name = names[p];
        points[p].seconds = static_cast<uint32_t>(t);
        points[p].nanoseconds = static_cast<uint32_t>((t - static_cast<uint32_t>(t)) * 1e9);
        if (!batched && VX_WriteExistingPoint(me_, &points[p], msg_) != 0) Fail("write");
      }
      if (batched && VX_WriteExistingPoints(me_, points, kPointCount, msg_) != 0) Fail("batch");
      if (i % 500 == 0) *rss_max = std::max(*rss_max, ResidentMb(quorlog_.pid()));
    }
  }

  // Flushes until the files hold `expected` samples or stop growing for a second.
  size_t SettleStored(size_t expected) {
    size_t stored = 0, last = 0;
    auto still_since = Clock::now();
    for (;;) {
      Request("flush");
      stored = StoredSamples(histories_);
      if (stored >= expected) return stored;
      if (stored != last) {
        last = stored;
        still_since = Clock::now();
      } else if (Clock::now() - still_since > std::chrono::seconds(1)) {
        return stored;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  pid_t historian_pid() const { return quorlog_.pid(); }
  const std::string &histories() const { return histories_; }

 private:
  void Start(sv::ServerProcess *p, const std::string &program,
             const std::vector<std::string> &args) {
    if (!p->Start(BuildDir() + "/" + program, args, dir_ + "/node")) Fail(p->error());
  }

  std::string dir_, histories_;
  sv::ServerProcess zorvek_, brumel_, vxserver_, quorlog_;
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  IP_Msg *msg_ = nullptr;
};

// The platform's bare round trip, against the echo child.
double RawRoundTrip(int count) {
  int chid = -1;
  pid_t pid = bench::StartEcho(&chid);
  if (pid < 0) Fail("echo");
  int coid = pf::ConnectAttach(pf::kLocalNode, pid, chid, pf::kSideChannel, 0);
  if (coid < 0) Fail("ConnectAttach");
  char message[64] = {}, reply[64];
  for (int i = 0; i < count / 10; i++) pf::MsgSend(coid, message, sizeof message, reply, 0);
  auto begin = Clock::now();
  for (int i = 0; i < count; i++) {
    if (pf::MsgSend(coid, message, sizeof message, reply, sizeof reply) < 0) Fail("MsgSend");
  }
  double per = Seconds(Clock::now() - begin).count() / count;
  pf::ConnectDetach(coid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return per;
}

// Ten years of daily files before today for every point, two samples each.
void MakeDailyFiles(const std::string &histories) {
  const time_t today = time(nullptr);
  for (const char *p : kPoints) {
    std::string dir = histories + "/" + p;
    fs::create_directories(dir);
    for (int d = kFilesPerPoint; d >= 1; d--) {
      time_t day = today - static_cast<time_t>(d) * 86400;
      char name[kPathSize];
      new_fname(name, sizeof name, p, "dat", day);
      sample s[2] = {{static_cast<double>(day), 1.0}, {static_cast<double>(day) + 60, 2.0}};
      std::ofstream(dir + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char *>(s), sizeof s);
    }
  }
}

}  // namespace

static int Run(int argc, char **argv) {
  const int per_point = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string dir = (fs::temp_directory_path() / "bench-historian-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("QUORLOG_NODE_DIR", (dir + "/node").c_str(), 1);
  const double raw = RawRoundTrip(20000);
  double rss_max = 0, rss_idle = 0;
  {
    Node node(dir, true);
    node.StartHistorian();
    rss_idle = ResidentMb(node.historian_pid());
    // Later than every registration's sample, each round after the one before.
    double start = static_cast<double>(time(nullptr)) + 100000;
    printf("ingest, %d samples of each of the %d points per round (whole path)\n", per_point,
           kPointCount);
    for (bool batched : {false, true}) {
      node.Request("flush");
      size_t before = StoredSamples(node.histories());
      auto begin = Clock::now();
      node.Ingest(per_point, start, batched, &rss_max);
      size_t written = static_cast<size_t>(per_point) * kPointCount;
      size_t stored = node.SettleStored(before + written) - before;
      double took = Seconds(Clock::now() - begin).count();
      printf("  %-26s %10.0f samples/s stored   lost %zu of %zu (goal 0)\n",
             batched ? "ten records per report:" : "one record per report:", stored / took,
             written > stored ? written - stored : 0, written);
      start += per_point * 0.001 + 10;
    }
    printf(
        "resident memory of the historian: %.2f MB while ingesting, %.2f MB idle "
        "(goal: under %.1f MB)\n",
        rss_max, rss_idle, kMemoryGoal);

    // A 100-sample range of the newest samples of one point, held in memory as the range of a
    // trend display is.
    node.Ingest(kRecentSamples, start, true, &rss_max);
    double t1 = start + (kRecentSamples - 1) * 0.001;
    double t0 = t1 - (kRangeSamples - 1) * 0.001;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (node.RangeRead(t0, t1, kPoints[0]) < kRangeSamples) {
      if (Clock::now() > deadline) Fail("the range does not fill");
    }
    int count = 0;
    auto begin = Clock::now();
    while (Seconds(Clock::now() - begin).count() < 1.0) {
      node.RangeRead(t0, t1, kPoints[0]);
      count++;
    }
    double request = Seconds(Clock::now() - begin).count() / count;
    const int foreign_count = 20000;
    begin = Clock::now();
    for (int i = 0; i < foreign_count; i++) node.Foreign();
    double foreign = Seconds(Clock::now() - begin).count() / foreign_count;
    printf("requests: interpolate + length + read + destroy of %d samples\n", kRangeSamples);
    printf("  %10.0f requests/s, %.1f us each\n", 1 / request, request * 1e6);
    printf("  raw round trip of the platform layer: %.1f us   ratio %.1f\n", raw * 1e6,
           request / raw);
    printf("  foreign message to the historian (shortest answer): %.1f us   ratio %.1f\n",
           foreign * 1e6, foreign / raw);
    node.StopHistorian();
  }

  // Start-up over empty point directories, then over ten years of daily files.
  std::string empty_dir = dir + "/empty";
  std::string full_dir = dir + "/full";
  fs::create_directories(empty_dir);
  fs::create_directories(full_dir);
  MakeDailyFiles(full_dir + "/histories");
  double empty_start = 1e9, full_start = 1e9;
  for (int round = 0; round < kStartRounds; round++) {
    {
      Node node(empty_dir, false);
      empty_start = std::min(empty_start, node.StartHistorian());
    }
    {
      Node node(full_dir, false);
      full_start = std::min(full_start, node.StartHistorian());
      rss_max = ResidentMb(node.historian_pid());
    }
  }
  printf(
      "start-up with %d data files per point: %.1f ms   over empty directories: %.1f ms   "
      "ratio %.1f (best of %d); resident memory then %.2f MB\n",
      kFilesPerPoint, full_start * 1e3, empty_start * 1e3, full_start / empty_start, kStartRounds,
      rss_max);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    fprintf(stderr, "bench_historian: %s\n", e.what());
    return 1;
  }
}
