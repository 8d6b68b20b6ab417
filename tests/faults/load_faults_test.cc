// 64 clients run the whole request protocol in a loop while the ten points ingest at the
// point server's full rate: nine moved by its simulator, one written with numbered values by a
// writer, so that a lost sample shows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "ipc/ip_task.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "tests/faults/fault_node.h"

namespace faults {
namespace {

constexpr int kDefaultClients = 64;     // QL_FAULT_LOAD_CLIENTS sets another number
constexpr double kRate = 1000;          // the point server's full rate
constexpr double kWriterRate = 500;     // numbered writes per second
constexpr int kDefaultSeconds = 10;     // QL_FAULT_LOAD_SECONDS sets another duration
constexpr double kQuerySpan = 2;        // seconds of history each client asks for
constexpr long kMemoryGrowthKb = 4096;  // allowed growth of the historian between the samples

int Setting(const char *name, int fallback) {
  const char *s = getenv(name);
  int n = s != nullptr ? atoi(s) : 0;
  return n > 0 ? n : fallback;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// One client: the protocol in a loop until `until`; each request's latency in microseconds
// goes to `path`. Exit status 0, or 1 after printing the failed request.
[[noreturn]] void RunClient(int index, double until, const std::string &path) {
  Client client;
  if (!client.Connect()) {
    fprintf(stderr, "client %d: no historian\n", index);
    _exit(1);
  }
  std::vector<uint32_t> micros;
  auto timed = [&](const std::string &req, std::string *reply) {
    auto t0 = Clock::now();
    bool ok = client.Ask(req, reply);
    micros.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    if (!ok) fprintf(stderr, "client %d: %s: %s\n", index, req.c_str(), strerror(errno));
    return ok;
  };
  auto fail = [&](const std::string &what, const std::string &reply) {
    fprintf(stderr, "client %d: %s answered %s\n", index, what.c_str(), reply.c_str());
    _exit(1);
  };
  for (int round = 0; Now() < until; round++) {
    const char *point = kPoints[(index + round) % 10];
    char req[128];
    double now = Now();
    snprintf(req, sizeof req, "interpolate %.6f %.6f %s", now - kQuerySpan, now, point);
    std::string id, length, page, done;
    if (!timed(req, &id)) _exit(1);
    id = id.c_str();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) fail(req, id);
    if (!timed("buffer_id_lenght " + id, &length)) _exit(1);
    int n = atoi(length.c_str());
    if (n <= 0) fail("length of " + id, length);
    double last = 0;
    for (int first = 0; first < n; first += 125) {
      int count = std::min(125, n - first);
      if (!timed("buffer_id_read " + id + " " + std::to_string(first) + " " + std::to_string(count),
                 &page))
        _exit(1);
      if (page.size() != static_cast<size_t>(count) * kSampleSize) fail("read of " + id, page);
      for (int k = 0; k < count; k++) {
        sample s;
        memcpy(&s, page.data() + k * kSampleSize, sizeof s);
        if (s.t < last) fail("read of " + id, "samples out of order");
        last = s.t;
      }
    }
    if (!timed("buffer_id_destroy " + id, &done)) _exit(1);
    if (std::string(done.c_str()) != "EOK") fail("destroy of " + id, done);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(micros.data()),
            static_cast<std::streamsize>(micros.size() * sizeof(uint32_t)));
  _exit(out.good() ? 0 : 1);
}

// The writer: numbered values 1, 2, ... into the tenth point at kWriterRate until `until`.
// Its exit status is 0 when every write succeeded; the last value goes to `path`.
[[noreturn]] void RunWriter(double until, const std::string &path) {
  IP_Task *me = IP_TaskCreateMe(0, "faultwriter", nullptr, nullptr, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr) _exit(2);
  char name[PT_NAME_AREA_SIZE];
  snprintf(name, sizeof name, "%s", kPoints[9]);
  int value = 0;
  const double start = Now();
  while (Now() < until) {
    PT_Point p{};
    p.name = name;
    p.type = PT_REAL;
    p.value.real = value + 1;
    p.conf = 100;
    PT_SetCurrentTime(&p, 1);
    if (VX_WritePoint(me, &p, msg) != 0) _exit(1);
    value++;
    double next = start + value / kWriterRate;
    while (Now() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::ofstream(path) << value;
  _exit(0);
}

class LoadFaults : public FaultNode {};

TEST_F(LoadFaults, SixtyFourClientsGetEveryAnswerWhileTenPointsIngest) {
  // Nine points simulated, the tenth written by the writer.
  std::vector<std::string> args = {"--domain", "default", "--rate", std::to_string(kRate)};
  for (int i = 0; i < 9; i++) {
    args.push_back("--simulate");
    args.push_back(std::string(kPoints[i]) + "=ramp,1000,100");
  }
  vx_ = std::make_unique<sv::ServerProcess>();
  ASSERT_TRUE(vx_->Start(Program("servers/vxserver"), args, node_)) << vx_->error();
  ASSERT_TRUE(historian_.Start()) << historian_.log();
  Client control;
  ASSERT_TRUE(control.Connect());
  ASSERT_EQ(control.Text("flush"), "EOK");

  const int seconds = Setting("QL_FAULT_LOAD_SECONDS", kDefaultSeconds);
  const int clients = Setting("QL_FAULT_LOAD_CLIENTS", kDefaultClients);
  const double t_start = Now(), until = t_start + seconds;
  std::vector<pid_t> children;
  pid_t writer = fork();
  if (writer == 0) RunWriter(until, dir_ + "/writer");
  for (int i = 0; i < clients; i++) {
    pid_t c = fork();
    if (c == 0) RunClient(i, until, dir_ + "/latency" + std::to_string(i));
    children.push_back(c);
  }
  // The historian's memory once every client runs, and after all have destroyed their buffers.
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds / 4)));
  const long rss_running = RssKb(historian_.pid());
  int failed = 0;
  for (pid_t c : children) {
    int status = 0;
    ASSERT_TRUE(sv::WaitExit(c, Clock::now() + std::chrono::seconds(seconds + 60), &status))
        << "a client hangs";
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int status = 0;
  ASSERT_TRUE(sv::WaitExit(writer, Clock::now() + std::chrono::seconds(60), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  const double t_stop = Now();
  const long rss_after = RssKb(historian_.pid());
  EXPECT_EQ(failed, 0) << "clients with a failed request; the historian said:\n"
                       << historian_.log();

  // Every numbered value reached the history, once and in order.
  int written = 0;
  std::ifstream(dir_ + "/writer") >> written;
  ASSERT_GT(written, 0);
  std::vector<sample> numbered;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  do {
    ASSERT_EQ(control.Text("flush"), "EOK");
    numbered.clear();
    for (const sample &s : OnDisk(kPoints[9])) {
      if (s.t >= t_start - 1 && s.v >= 1) numbered.push_back(s);
    }
  } while ((numbered.empty() || numbered.back().v < written) && Clock::now() < deadline);
  ASSERT_EQ(numbered.size(), static_cast<size_t>(written));
  for (int i = 0; i < written; i++) ASSERT_EQ(numbered[i].v, i + 1) << "sample " << i;

  // Figures: latency over all requests, ingest rate, memory.
  std::vector<uint32_t> micros;
  for (int i = 0; i < clients; i++) {
    std::ifstream in(dir_ + "/latency" + std::to_string(i), std::ios::binary);
    uint32_t m;
    while (in.read(reinterpret_cast<char *>(&m), sizeof m)) micros.push_back(m);
  }
  ASSERT_FALSE(micros.empty());
  std::sort(micros.begin(), micros.end());
  size_t ingested = 0;
  for (const char *p : kPoints)
    for (const sample &s : OnDisk(p)) {
      if (s.t >= t_start && s.t <= t_stop) ingested++;
    }
  printf(
      "%d clients for %d s: %zu requests (%.0f/s), latency p50 %.2f ms, p99 %.2f ms, max "
      "%.2f ms; ingest %.0f samples/s over ten points; historian memory %ld kB while "
      "running, %ld kB after\n",
      clients, seconds, micros.size(), micros.size() / (t_stop - t_start),
      micros[micros.size() / 2] / 1000.0, micros[micros.size() * 99 / 100] / 1000.0,
      micros.back() / 1000.0, ingested / (t_stop - t_start), rss_running, rss_after);
  // The allocator of a sanitized build keeps freed memory in quarantine: no figure to hold.
  if (!Sanitized()) {
    EXPECT_LE(rss_after, rss_running + kMemoryGrowthKb);
  }
  EXPECT_EQ(historian_.log().find("queue server went away"), std::string::npos)
      << "the queue's connection was taken for a dead server under load";
  EXPECT_EQ(historian_.Stop(), 0);
}

}  // namespace
}  // namespace faults
