// The historian killed with SIGKILL at random moments while it ingests the ten points at the
// point server's full rate, and restarted over the same histories each time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/faults/fault_node.h"

namespace faults {
namespace {

constexpr int kCrashes = 20;
constexpr double kRate = 1000;       // point server steps per second: its highest rate
constexpr int kMemorySamples = 399;  // the most a history holds in memory: 2 x 200 - 1
constexpr uint32_t kSeed = 1303;

class CrashFaults : public FaultNode {};

// After every kill: each point's files read back as whole samples in time order, every file
// still begins with what an earlier "flush" confirmed, and the samples not on disk are at most
// what memory held. Some kills also leave a torn tail, which the next start must step over.
TEST_F(CrashFaults, KillNineWhileIngestingLosesAtMostMemoryAndNothingFlushed) {
  StartPointServer(kRate);
  std::mt19937 rng(kSeed);
  auto ms = [&](int lo, int hi) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  std::map<std::string, std::string> confirmed;  // file -> the whole samples a flush confirmed
  double lost_max = 0, lost_sum = 0;
  int lost_n = 0, torn = 0, held_max = 0, held_sum = 0;
  const double t_begin = Now();
  for (int crash = 0; crash < kCrashes; crash++) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    ASSERT_TRUE(historian_.Start()) << historian_.log();
    Client client;
    ASSERT_TRUE(client.Connect());
    std::this_thread::sleep_for(ms(100, 600));  // ingest before the kill, not a wait for a state
    if (crash % 2 == 0) {
      ASSERT_EQ(client.Text("flush"), "EOK");
      for (const char *p : kPoints)
        for (const std::string &f : DataFiles(p)) confirmed[f] = WholeSamples(f);
      std::this_thread::sleep_for(ms(0, 300));
    }
    // What the historian holds of one point just before the kill, in its own words: the real
    // samples of a query over the last seconds (hold samples have the time of the next one).
    std::vector<sample> served, held;
    // A whole second as the range end, so that its hold sample is known by its time.
    const double t_end = std::floor(Now()) + 3600;
    ASSERT_TRUE(client.Fetch(kPoints[0], Now() - 3, t_end, &served));
    for (size_t i = 0; i < served.size(); i++)
      if (served[i].t != t_end && !(i + 1 < served.size() && served[i + 1].t == served[i].t))
        held.push_back(served[i]);
    const double t_kill = Now();
    historian_.Kill();

    {
      std::vector<sample> disk = OnDisk(kPoints[0]);
      ASSERT_FALSE(disk.empty());
      int lost = 0;
      for (const sample &h : held) {
        if (h.t > disk.back().t)
          lost++;
        else
          ASSERT_TRUE(
              std::binary_search(disk.begin(), disk.end(), h,
                                 [](const sample &a, const sample &b) { return a.t < b.t; }))
              << "a served sample at " << h.t << " is not on disk";
      }
      EXPECT_LE(lost, kMemorySamples);
      held_max = std::max(held_max, lost);
      held_sum += lost;
    }

    for (const char *p : kPoints) {
      std::vector<sample> s = OnDisk(p);
      ASSERT_FALSE(s.empty()) << p;
      for (size_t i = 0; i < s.size(); i++) {
        ASSERT_TRUE(std::isfinite(s[i].t) && s[i].t >= t_begin - 1 && s[i].t <= t_kill + 1)
            << p << " sample " << i << " t " << s[i].t;
        if (i > 0) {
          ASSERT_LE(s[i - 1].t, s[i].t) << p << " sample " << i;
        }
      }
      // Samples not on disk at the kill: the time since the last one written, in steps of the
      // point server as the newest samples on disk show them.
      ASSERT_GT(s.size(), 100u);
      double step = (s.back().t - s[s.size() - 101].t) / 100;
      // A figure only: it also counts the reports still queued for the historian, which a
      // loaded machine lets grow (bounded by the queue and the point server's backlog).
      double lost = (t_kill - s.back().t) / step;
      lost_max = std::max(lost_max, lost);
      lost_sum += lost;
      lost_n++;
    }
    for (const auto &[path, bytes] : confirmed)
      ASSERT_EQ(WholeSamples(path).substr(0, bytes.size()), bytes) << path;
    if (crash % 4 == 3) {
      // A write cut short by the crash: stray bytes after the last whole sample.
      for (const char *p : kPoints)
        std::ofstream(DataFiles(p).back(), std::ios::binary | std::ios::app) << "torn!";
      torn++;
    }
  }

  // A last start serves the whole history and an ordinary stop writes memory out.
  ASSERT_TRUE(historian_.Start()) << historian_.log();
  Client client;
  ASSERT_TRUE(client.Connect());
  std::vector<sample> all;
  ASSERT_TRUE(client.Fetch(kPoints[0], t_begin, Now(), &all));
  EXPECT_GE(all.size(), OnDisk(kPoints[0]).size());
  EXPECT_EQ(historian_.Stop(), 0) << historian_.log();
  size_t total = 0;
  for (const char *p : kPoints) {
    for (const std::string &f : DataFiles(p))
      EXPECT_EQ(std::filesystem::file_size(f) % kSampleSize, 0u) << f;
    total += OnDisk(p).size();
  }
  printf(
      "crashes %d, torn tails %d, samples on disk %zu; served by the historian just before "
      "the kill and lost: max %d, mean %.0f (memory holds at most %d); steps of the point "
      "server not on disk at the kill, queued reports included: max %.0f, mean %.0f\n",
      kCrashes, torn, total, held_max, static_cast<double>(held_sum) / kCrashes, kMemorySamples,
      lost_max, lost_sum / lost_n);
}

// A client whose historian died, before or while it waits for a reply, gets an error at once.
TEST_F(CrashFaults, ClientOfADeadHistorianGetsAnErrorNotAHang) {
  StartPointServer(0);
  ASSERT_TRUE(historian_.Start()) << historian_.log();
  Client early;
  ASSERT_TRUE(early.Connect());
  ASSERT_EQ(early.Text("flush"), "EOK");

  // A request that waits for a historian that stopped answering, then died.
  kill(historian_.pid(), SIGSTOP);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    Client waiting;
    if (!waiting.Connect()) _exit(3);
    ssize_t ignored = write(ready[1], "x", 1);
    (void)ignored;
    std::string reply;
    if (waiting.Ask("flush", &reply)) _exit(1);
    _exit(errno == ESRCH ? 0 : 2);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  historian_.Kill();
  int status = 0;
  ASSERT_TRUE(sv::WaitExit(child, Clock::now() + std::chrono::seconds(10), &status))
      << "the client hangs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A client that knew it, and one that looks it up now.
  EXPECT_EQ(early.Text("flush"), "send failed: No such process");
  Client late;
  EXPECT_FALSE(late.Connect());
  EXPECT_EQ(late.Text("flush"), "send failed: No such file or directory");
}

}  // namespace
}  // namespace faults
