// qlforward on real nodes into a real Prometheus: every sample written to the point server
// arrives, with its time and value, across a restart of Prometheus and a kill of qlforward in
// the middle of a run; a spool at its limit drops the oldest and says so; and several nodes,
// each with its historian and forwarder, into one receiver lose nothing. Counted through
// Prometheus's own API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "servers/sv_launch.h"
#include "tests/prom/prom_server.h"
#include "tests/support/ts_spawn.h"
#include "tests/support/ts_temp_dir.h"
#include "util/ql_version.h"

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr double kStep = 0.01;  // seconds between the samples written (all within a minute)
constexpr auto kArrival = std::chrono::seconds(30);
constexpr int kPaceEvery = 100;      // samples of each point written between pauses
constexpr int kPauseMicros = 10000;  // the pause
// The historian stores the value each of the two points has when it subscribes: samples from
// before the test's own, forwarded too.
constexpr int kTakenAtStart = 2;

double Value(int point, int i) {
  return point * 1000 + i * 0.5;
}

// Writes samples i in [from, to) of each point at base + i * kStep from a child process that is
// a client of `node` (the test process itself stays off every node). True when all were taken.
bool WriteSamples(const std::string &node, const std::vector<std::string> &points, int from, int to,
                  double base) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
    IP_Task *me = IP_TaskCreateMe(0, "fw-test-writer", nullptr, nullptr, 0);
    IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
    if (me == nullptr || msg == nullptr) _exit(2);
    for (int i = from; i < to; ++i) {
      for (size_t k = 0; k < points.size(); ++k) {
        PT_Point p{};
        p.name = const_cast<char *>(points[k].c_str());
        p.type = PT_REAL;
        p.value.real = Value(static_cast<int>(k), i);
        p.conf = 100;
        const double t = base + i * kStep;
        p.seconds = static_cast<uint32_t>(std::floor(t));
        p.nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
        if (VX_WritePoint(me, &p, msg) != 0) _exit(1);
        p.name = nullptr;
      }
      // A pause now and then lets a historian short of processor time (a loaded test machine)
      // keep up, so that the point server never has to drop a report for it.
      if (i % kPaceEvery == kPaceEvery - 1) usleep(kPauseMicros);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// One node: its servers, its historian and its forwarder, in a directory of its own.
class Node {
 public:
  explicit Node(const std::string &root) : root_(root) {
    std::filesystem::create_directories(root_ + "/histories");
  }
  ~Node() {
    if (logged_.pid > 0) ts::Stop(&logged_, ts::Clock::now() + ts::kDeadline);
    forward_.Stop();
    quorlog_.Stop();
    vxserver_.Stop();
    brumel_.Stop();
    zorvek_.Stop();
  }
  bool Start(std::string *error) {
    setenv("QUORLOG_HISTORIES", (root_ + "/histories").c_str(), 1);
    sv::ServerProcess *const steps[] = {&zorvek_, &brumel_, &vxserver_, &quorlog_};
    const char *const programs[] = {"servers/zorvek", "servers/brumel", "servers/vxserver",
                                    "historian/quorlog"};
    for (int i = 0; i < 4; ++i) {
      if (!steps[i]->Start(ts::Program(programs[i]), {}, node())) {
        *error = steps[i]->error();
        return false;
      }
    }
    return true;
  }
  bool StartForward(const std::string &receiver, const std::vector<std::string> &extra,
                    std::string *error) {
    if (!forward_.Start(ts::Program("forward/qlforward"), ForwardArgs(receiver, extra), node())) {
      *error = forward_.error();
      return false;
    }
    return true;
  }
  // As StartForward, its log kept for StopLoggedForward, and SIGXFSZ ignored so that a file
  // size limit makes its writes fail instead of killing it.
  bool StartLoggedForward(const std::string &receiver, const std::vector<std::string> &extra,
                          std::string *error) {
    const std::vector<std::string> args = ForwardArgs(receiver, extra);
    setenv("QUORLOG_NODE_DIR", node().c_str(), 1);
    const sighandler_t old = signal(SIGXFSZ, SIG_IGN);
    logged_ = ts::Spawn(ts::Program("forward/qlforward"), args, ts::Output::kMerged);
    signal(SIGXFSZ, old);
    unsetenv("QUORLOG_NODE_DIR");
    log_ = ts::ReadUntil(logged_.out, "ready");
    if (logged_.pid < 0 || log_.find("ready") == std::string::npos) {
      *error = "qlforward did not start: " + log_;
      return false;
    }
    return true;
  }
  pid_t LoggedForwardPid() const { return logged_.pid; }
  // Stops the logged qlforward; everything it printed, and its exit status in *status.
  std::string StopLoggedForward(int *status) {
    kill(logged_.pid, SIGTERM);
    log_ += ts::ReadUntil(logged_.out, "stopped; ");
    *status = ts::Wait(&logged_, ts::Clock::now() + ts::kDeadline);
    return log_;
  }
  std::vector<std::string> ForwardArgs(const std::string &receiver,
                                       const std::vector<std::string> &extra) {
    metrics_port_ = tp::FreePort();
    std::vector<std::string> args = {"--receiver",    receiver + "/api/v1/write",
                                     "--spool",       root_ + "/spool",
                                     "--point",       kA,
                                     "--point",       kB,
                                     "--interval",    "0.05",
                                     "--min-backoff", "0.05",
                                     "--max-backoff", "0.5",
                                     "--timeout",     "5",
                                     "--listen",      "127.0.0.1:" + std::to_string(metrics_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Kills qlforward without letting it save anything more.
  void KillForward() {
    kill(forward_.pid(), SIGKILL);
    forward_.Stop();
  }
  int StopForward() { return forward_.Stop(); }
  // A counter of qlforward's /metrics, -1 when it does not answer.
  long long Metric(const std::string &name) {
    httplib::Client c("127.0.0.1", metrics_port_);
    const auto res = c.Get("/metrics");
    if (!res || res->status != 200) return -1;
    const size_t at = res->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(res->body.substr(at + name.size() + 2));
  }
  std::string node() const { return root_ + "/node"; }

 private:
  std::string root_;
  int metrics_port_ = 0;
  sv::ServerProcess zorvek_, brumel_, vxserver_, quorlog_, forward_;
  ts::Child logged_;
  std::string log_;
};

class ForwardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prom_dir_ = new ts::TempDir("fw-prom");
    prom_ = new tp::PromServer;
    std::string error;
    if (!prom_->Start(prom_dir_->path(), "global: {}\n", &error)) {
      delete prom_;
      prom_ = nullptr;
      fprintf(stderr, "%s\n", error.c_str());
    }
  }
  static void TearDownTestSuite() {
    delete prom_;
    delete prom_dir_;
  }
  void SetUp() override { ASSERT_NE(prom_, nullptr) << "Prometheus did not start"; }

  // Waits until Prometheus holds `want` samples of the series `selector` from `base` on; the
  // count it has.
  static long long AwaitCount(const std::string &selector, double base, long long want) {
    const auto deadline = std::chrono::steady_clock::now() + kArrival;
    long long n = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      n = tp::CountSamples(*prom_, selector, base - 0.001, QueryTime());
      if (n == want) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return n;
  }

  // Samples are written with times from a little after the start of the test (after the
  // samples the historian takes when it subscribes), so queries look from a while later.
  static double Base() { return std::floor(static_cast<double>(time(nullptr))) + 2; }
  static double QueryTime() { return static_cast<double>(time(nullptr)) + 1000; }

  // The samples Prometheus holds of one series from `base` on, as (ms, value).
  static std::vector<std::pair<long long, double>> Raw(const std::string &selector, double base) {
    std::string error;
    const nlohmann::json j =
        prom_->Get("/api/v1/query",
                   {{"query", selector + "[1h]"}, {"time", std::to_string(QueryTime())}}, &error);
    std::vector<std::pair<long long, double>> out;
    if (j.is_null() || j["data"]["result"].size() != 1) return out;
    for (const auto &v : j["data"]["result"][0]["values"]) {
      if (v[0].get<double>() < base) continue;  // the samples the historian took at its start
      out.emplace_back(std::llround(v[0].get<double>() * 1000), std::stod(v[1].get<std::string>()));
    }
    return out;
  }

  static ts::TempDir *prom_dir_;
  static tp::PromServer *prom_;
  ts::TempDir tmp_{"fw-node"};
};
ts::TempDir *ForwardTest::prom_dir_ = nullptr;
tp::PromServer *ForwardTest::prom_ = nullptr;

TEST_F(ForwardTest, EverySampleArrivesAcrossRestartsOfPrometheusAndQlforward) {
  Node node(tmp_.path());
  std::string error;
  ASSERT_TRUE(node.Start(&error)) << error;
  ASSERT_TRUE(node.StartForward(prom_->url(), {"--label", "run=restarts"}, &error)) << error;
  const double base = Base();
  const std::vector<std::string> points = {kA, kB};
  const std::string a = std::string(kA) + "{run=\"restarts\"}";
  constexpr int kPart = 300;

  ASSERT_TRUE(WriteSamples(node.node(), points, 0, kPart, base));
  ASSERT_EQ(AwaitCount(a, base, kPart), kPart);

  // The receiver goes away while samples keep coming, and comes back.
  prom_->Stop();
  ASSERT_TRUE(WriteSamples(node.node(), points, kPart, 2 * kPart, base));
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  while (node.Metric("qlforward_request_failures_total") < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "qlforward never found it down";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(node.Metric("qlforward_spool_samples"), 0);
  ASSERT_TRUE(prom_->Restart(&error)) << error;
  ASSERT_TRUE(WriteSamples(node.node(), points, 2 * kPart, 3 * kPart, base));

  // qlforward is killed mid-run; what is written meanwhile is in the historian, and is sent
  // after its restart.
  node.KillForward();
  ASSERT_TRUE(WriteSamples(node.node(), points, 3 * kPart, 4 * kPart, base));
  ASSERT_TRUE(node.StartForward(prom_->url(), {"--label", "run=restarts"}, &error)) << error;
  ASSERT_TRUE(WriteSamples(node.node(), points, 4 * kPart, 5 * kPart, base));

  for (int k = 0; k < 2; ++k) {
    const std::string sel = points[k] + "{run=\"restarts\"}";
    ASSERT_EQ(AwaitCount(sel, base, 5 * kPart), 5 * kPart) << sel;
    const auto raw = Raw(sel, base);
    ASSERT_EQ(raw.size(), static_cast<size_t>(5 * kPart));
    for (int i = 0; i < 5 * kPart; ++i) {
      ASSERT_EQ(raw[i].first, std::llround((base + i * kStep) * 1000)) << sel << " " << i;
      ASSERT_EQ(raw[i].second, Value(k, i)) << sel << " " << i;
    }
  }
  EXPECT_EQ(node.Metric("qlforward_samples_dropped_total"), 0);
  EXPECT_GE(
      node.Metric("qlforward_samples_sent_total") + node.Metric("qlforward_samples_rejected_total"),
      0);
  EXPECT_EQ(node.StopForward(), 0);
}

TEST_F(ForwardTest, ASpoolAtItsLimitDropsTheOldestAndCountsThem) {
  Node node(tmp_.path());
  std::string error;
  ASSERT_TRUE(node.Start(&error)) << error;
  // A receiver that is not there, and room for 8192 samples.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tp::FreePort());
  ASSERT_TRUE(
      node.StartForward(nowhere, {"--spool-samples", "5000", "--label", "run=limit"}, &error))
      << error;
  const double base = Base();
  constexpr int kWritten = 6000;  // of each point: 12000 in all
  ASSERT_TRUE(WriteSamples(node.node(), {kA, kB}, 0, kWritten, base));
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  while (node.Metric("qlforward_samples_spooled_total") < 2 * kWritten + kTakenAtStart) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "spooled " << node.Metric("qlforward_samples_spooled_total");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long long dropped = node.Metric("qlforward_samples_dropped_total");
  const long long waiting = node.Metric("qlforward_spool_samples");
  EXPECT_GT(dropped, 0);
  EXPECT_LE(waiting, 3 * 4096);
  EXPECT_EQ(dropped + waiting, 2 * kWritten + kTakenAtStart);
  // Started again with a receiver that is there: what was kept arrives, the newest samples.
  EXPECT_EQ(node.StopForward(), 0);
  ASSERT_TRUE(
      node.StartForward(prom_->url(), {"--spool-samples", "5000", "--label", "run=limit"}, &error))
      << error;
  const std::string sel = "{run=\"limit\"}";
  ASSERT_EQ(AwaitCount(sel, base, waiting), waiting);
  const auto raw = Raw(std::string(kA) + sel, base);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back().first, std::llround((base + (kWritten - 1) * kStep) * 1000));
  EXPECT_EQ(node.Metric("qlforward_samples_dropped_total"), dropped);
}

// The spool's disk fills while the historian runs (a file size limit on qlforward 10 bytes past
// the end of its segment, so that each write is cut short): the historian stays up, the failed
// writes are counted, the log gives the real reason once and says when room came back, and
// then every sample is spooled.
TEST_F(ForwardTest, AFullSpoolDiskIsNoFailureOfTheHistorian) {
  Node node(tmp_.path());
  std::string error;
  ASSERT_TRUE(node.Start(&error)) << error;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(tp::FreePort());
  ASSERT_TRUE(node.StartLoggedForward(nowhere, {"--label", "run=full"}, &error)) << error;
  const double base = Base();
  constexpr int kPart = 100;  // samples of each point
  const auto await = [&](const std::string &metric, long long want) {
    const auto deadline = std::chrono::steady_clock::now() + kArrival;
    while (node.Metric(metric) < want) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << metric << " " << node.Metric(metric);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ASSERT_TRUE(WriteSamples(node.node(), {kA, kB}, 0, kPart, base));
  ASSERT_NO_FATAL_FAILURE(await("qlforward_samples_spooled_total", 2 * kPart + kTakenAtStart));
  std::string segment;
  for (const auto &e : std::filesystem::directory_iterator(tmp_ / "spool")) {
    if (e.path().extension() == ".seg" && e.path().string() > segment) segment = e.path();
  }
  ASSERT_FALSE(segment.empty());
  rlimit lim{};
  ASSERT_EQ(prlimit(node.LoggedForwardPid(), RLIMIT_FSIZE, nullptr, &lim), 0);
  lim.rlim_cur = std::filesystem::file_size(segment) + 10;
  ASSERT_EQ(prlimit(node.LoggedForwardPid(), RLIMIT_FSIZE, &lim, nullptr), 0);

  ASSERT_TRUE(WriteSamples(node.node(), {kA, kB}, kPart, 2 * kPart, base));
  ASSERT_NO_FATAL_FAILURE(await("qlforward_spool_write_failures_total", 5));
  EXPECT_EQ(node.Metric("qlforward_historian_up"), 1);
  EXPECT_EQ(node.Metric("qlforward_samples_spooled_total"), 2 * kPart + kTakenAtStart);

  lim.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(prlimit(node.LoggedForwardPid(), RLIMIT_FSIZE, &lim, nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(await("qlforward_samples_spooled_total", 4 * kPart + kTakenAtStart));
  EXPECT_EQ(node.Metric("qlforward_samples_spooled_total"), 4 * kPart + kTakenAtStart);
  EXPECT_EQ(node.Metric("qlforward_historian_up"), 1);

  int status = -1;
  const std::string log = node.StopLoggedForward(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  const std::string failed = "cannot write the spool segment " + segment + ": File too large\n";
  const size_t first = log.find("cannot write");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.compare(first, failed.size(), failed), 0) << log;
  EXPECT_EQ(log.find("cannot write", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("the spool takes samples again (failed passes: "), std::string::npos) << log;
}

TEST_F(ForwardTest, SeveralNodesIntoOneReceiverLoseNothing) {
  constexpr int kNodes = 3;
  constexpr int kWritten = 600;  // samples of each of the two points of each node
  std::vector<std::unique_ptr<Node>> nodes;
  std::string error;
  for (int n = 0; n < kNodes; ++n) {
    nodes.push_back(std::make_unique<Node>(tmp_ / ("n" + std::to_string(n))));
    ASSERT_TRUE(nodes.back()->Start(&error)) << error;
    ASSERT_TRUE(nodes.back()->StartForward(
        prom_->url(), {"--label", "run=nodes", "--label", "node=n" + std::to_string(n)}, &error))
        << error;
  }
  const double base = Base();
  std::vector<std::thread> writers;
  std::vector<int> ok(kNodes, 0);
  for (int n = 0; n < kNodes; ++n) {
    writers.emplace_back([&, n] {
      ok[n] = WriteSamples(nodes[n]->node(), {kA, kB}, 0, kWritten, base) ? 1 : 0;
    });
  }
  for (std::thread &t : writers) t.join();
  for (int n = 0; n < kNodes; ++n) {
    ASSERT_TRUE(ok[n]) << "node " << n;
    const std::string sel = "{run=\"nodes\",node=\"n" + std::to_string(n) + "\"}";
    const long long received = AwaitCount(sel, base, 2 * kWritten);
    printf("node n%d: stored %d sent %lld received %lld dropped %lld\n", n,
           2 * kWritten + kTakenAtStart, nodes[n]->Metric("qlforward_samples_sent_total"),
           received + kTakenAtStart, nodes[n]->Metric("qlforward_samples_dropped_total"));
    EXPECT_EQ(received, 2 * kWritten) << sel;
    EXPECT_EQ(nodes[n]->Metric("qlforward_samples_sent_total"), 2 * kWritten + kTakenAtStart);
  }
}

TEST_F(ForwardTest, BadOptionsAreRefused) {
  const struct {
    std::vector<std::string> args;
  } kCases[] = {
      {{}},  // no receiver
      {{"--receiver", "https://127.0.0.1/w"}},
      {{"--receiver", "http://127.0.0.1:9/w", "--label", "point=x"}},
      {{"--receiver", "http://127.0.0.1:9/w", "--label", "noequals"}},
      {{"--receiver", "http://127.0.0.1:9/w", "--point", "two words"}},
      {{"--receiver", "http://127.0.0.1:9/w", "--listen", "nowhere"}},
  };
  for (const auto &c : kCases) {
    std::string out;
    EXPECT_EQ(sv::ServerProcess::Run(ts::Program("forward/qlforward"), c.args, tmp_ / "node", &out),
              2);
  }
  // The one project version, as every program gives it.
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(ts::Program("forward/qlforward"), {"--version"}, tmp_ / "node", &out),
      0);
  EXPECT_EQ(out, std::string("qlforward (quorlog) ") + QL_VERSION + "\n");
}

}  // namespace
