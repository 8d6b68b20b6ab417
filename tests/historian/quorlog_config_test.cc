// The historian's configuration on a real node: a bad file stops it before anything is
// recorded, the points of a file are recorded and listed with their metadata, and SIGHUP
// reloads the file while samples arrive without losing any.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filestore/filedb.h"
#include "histclient/hc_client.h"
#include "histclient/hc_points.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"
#include "pointclient/vx_user.h"
#include "tests/pointclient/vx_node.h"
#include "tests/support/ts_temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string Quorlog() {
  return sv::BuildDir() + "/historian/quorlog";
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

std::string PointTable(const std::string &name, const std::string &domain,
                       const std::string &extra = "") {
  return "[[point]]\nname = \"" + name + "\"\ndomain = \"" + domain + "\"\n" + extra + "\n";
}

template <typename Pred>
bool PollUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(HistorianConfig, BadConfigurationExitsOneBeforeAnythingIsRecorded) {
  struct Case {
    const char *what;
    std::string text;
    std::string message;  // after "FILE:"
  };
  const Case cases[] = {
      {"unknown key", "[historian]\nhistory = \"x\"\n", "2: historian.history: is not a setting"},
      {"duplicate point", PointTable("A", "default") + PointTable("A", "default"),
       "5: point.name: \"A\" is configured twice (first on line 1)"},
      {"missing domain", "[[point]]\nname = \"A\"\n", "1: point.domain: is missing"},
      {"bad threshold", PointTable("A", "default", "gap = -2"),
       "4: point.gap: must be a positive number of seconds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ts::TempDir tmp("quorlog-config");
    const std::string &dir = tmp.path();
    const std::string file = dir + "/quorlog.toml";
    WriteFile(file, c.text);
    std::string out;
    // No name server runs: the configuration is refused before the historian looks for one.
    EXPECT_EQ(sv::ServerProcess::Run("/bin/sh",
                                     {"-c", "exec \"$0\" \"$@\" 2>&1", Quorlog(), "--config", file,
                                      "--histories", dir + "/histories"},
                                     dir + "/node", &out),
              1);
    EXPECT_NE(out.find("quorlog: bad configuration: " + file + ":" + c.message), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir + "/histories"));
  }
}

TEST(HistorianConfig, MissingGivenFileExitsOneAndCheckReportsAGoodOne) {
  const ts::TempDir tmp("quorlog-config");
  const std::string &dir = tmp.path();
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(
          "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", Quorlog(), "--config", dir + "/none.toml"},
          dir + "/node", &out),
      1);
  EXPECT_NE(out.find(dir + "/none.toml: cannot read: No such file or directory"), std::string::npos)
      << out;
  WriteFile(dir + "/good.toml", "[historian]\nhistories = \"/from/file\"\n" +
                                    PointTable("A", "default") + PointTable("B", "plant"));
  // The option wins over the environment, which wins over the file.
  unsetenv("QUORLOG_HISTORIES");
  out.clear();
  EXPECT_EQ(sv::ServerProcess::Run(Quorlog(), {"--check", "--config", dir + "/good.toml"},
                                   dir + "/node", &out),
            0);
  EXPECT_NE(out.find("histories: /from/file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("points: 2\n"), std::string::npos) << out;
  setenv("QUORLOG_HISTORIES", "/from/env", 1);
  out.clear();
  EXPECT_EQ(sv::ServerProcess::Run(Quorlog(), {"--check", "--config", dir + "/good.toml"},
                                   dir + "/node", &out),
            0);
  EXPECT_NE(out.find("histories: /from/env\n"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(
      sv::ServerProcess::Run(
          Quorlog(), {"--check", "--config", dir + "/good.toml", "--histories", "/from/option"},
          dir + "/node", &out),
      0);
  EXPECT_NE(out.find("histories: /from/option\n"), std::string::npos) << out;
  unsetenv("QUORLOG_HISTORIES");
  out.clear();
  EXPECT_EQ(sv::ServerProcess::Run(Quorlog(), {"--version"}, dir + "/node", &out), 0);
  EXPECT_EQ(out.rfind("quorlog ", 0), 0u) << out;
  EXPECT_EQ(sv::ServerProcess::Run(Quorlog(), {"--bogus"}, dir + "/node", &out), 2);
}

// The historian's request protocol over the message layer, for the client library.
class NodeTransport : public Transport {
 public:
  NodeTransport(IP_Task *me, IP_Task *to, IP_Msg *msg) : me_(me), to_(to), msg_(msg) {}
  bool Exchange(std::string_view request, std::string *reply, int *status,
                std::string *error) override {
    const std::string text(request);
    IP_MsgBrevan(msg_, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0);
    if (IP_TaskSendSync(me_, to_, msg_, msg_) != 0) {
      *error = strerror(errno);
      return false;
    }
    *status = IP_HeaderStatus(msg_->header);
    reply->assign(IP_MsgData(msg_), IP_HeaderLength(msg_->header));
    return true;
  }

 private:
  IP_Task *me_, *to_;
  IP_Msg *msg_;
};

class ConfiguredNode : public VxNode {
 protected:
  void SetUp() override {
    VxNode::SetUp();
    if (HasFatalFailure()) return;
    histories_ = dir_ + "/histories";
    config_ = dir_ + "/quorlog.toml";
    unsetenv("QUORLOG_HISTORIES");
    Register();
    start_ = static_cast<uint32_t>(time(nullptr)) + 100000;
  }
  void TearDown() override {
    if (historian_.pid() > 0) {
      EXPECT_EQ(historian_.Stop(), 0);
    }
    if (quorlog_ != nullptr) IP_TaskDestroy(quorlog_);
    VxNode::TearDown();
  }

  void StartHistorian() {
    ASSERT_TRUE(historian_.Start(Quorlog(), {"--config", config_, "--histories", histories_},
                                 dir_ + "/node"))
        << historian_.error();
    quorlog_ = IP_TaskNew();
    ASSERT_EQ(IP_ZorvekLookup("quorlog", quorlog_), 0);
    transport_ = std::make_unique<NodeTransport>(me_, quorlog_, msg_);
    client_ = std::make_unique<HistorianClient>(transport_.get());
  }

  std::vector<RecordedPoint> Points() {
    std::vector<RecordedPoint> out;
    int32_t count = 0;
    const Outcome o = ReadPoints(
        transport_.get(),
        [&](const RecordedPoint &p) {
          out.push_back(p);
          return true;
        },
        &count);
    EXPECT_TRUE(o.ok()) << o.detail;
    EXPECT_EQ(static_cast<size_t>(count), out.size());
    return out;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const RecordedPoint &p : Points()) names.push_back(p.name);
    return names;
  }

  std::vector<sample> Range(const std::string &point, double t0, double t1) {
    std::vector<sample> out;
    const RangeResult r =
        ReadRange(client_.get(), point, t0, t1, nullptr, [&](std::span<const sample> page, int) {
          out.insert(out.end(), page.begin(), page.end());
          return true;
        });
    EXPECT_TRUE(r.outcome.ok()) << point << ": " << r.outcome.detail;
    return out;
  }

  // Writes value base + i of the point at start_ + 1 + i / 10 s, for i in [from, to).
  void Write(const std::string &point, int from, int to, double base = 0) {
    char name[PT_NAME_AREA_SIZE];
    snprintf(name, sizeof name, "%s", point.c_str());
    for (int i = from; i < to; i++) {
      const uint32_t tenths = static_cast<uint32_t>(i);
      PT_Point p = RealPoint(name, base + i, start_ + 1 + tenths / 10, (tenths % 10) * 100000000);
      ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0) << point << " " << i;
    }
  }

  // The values of the point's samples after start_, in order, without hold samples (the value
  // at the range start, and those across gaps, repeat the time of the next sample).
  std::vector<double> Values(const std::string &point) {
    std::vector<double> values;
    double last_t = -1;
    const double end = start_ + 100000.0;
    for (const sample &s : Range(point, start_, end)) {
      if (s.t <= start_ || s.t >= end) continue;
      if (s.t == last_t) {
        values.back() = s.v;  // a hold sample comes before the sample of the same time
      } else {
        values.push_back(s.v);
      }
      last_t = s.t;
    }
    return values;
  }

  void Reload(const std::string &text) {
    WriteFile(config_, text);
    ASSERT_EQ(kill(historian_.pid(), SIGHUP), 0);
  }

  std::string histories_, config_;
  sv::ServerProcess historian_;
  IP_Task *quorlog_ = nullptr;
  std::unique_ptr<NodeTransport> transport_;
  std::unique_ptr<HistorianClient> client_;
  uint32_t start_ = 0;
};

std::vector<double> Count(int from, int to, double base = 0) {
  std::vector<double> v;
  for (int i = from; i < to; i++) v.push_back(base + i);
  return v;
}

TEST_F(ConfiguredNode, PointsOfTwoDomainsAreRecordedAndListedWithTheirMetadata) {
  StartServer("default");
  StartServer("plant");
  WriteFile(config_, PointTable("A", "default",
                                "description = \"Feed \\\"pump\\\" (north)\"\nunit = \"bar\"\n"
                                "low = 0\nhigh = 16.5\ngap = 30") +
                         PointTable("T1", "plant", "unit = \"°C\""));
  StartHistorian();
  Write("A", 0, 20);
  Write("plant:T1", 0, 30, 100);
  // The two point servers report on their own: wait for both.
  ASSERT_TRUE(
      PollUntil([&] { return Values("plant:T1").size() == 30 && Values("A").size() == 20; }));
  EXPECT_EQ(Values("plant:T1"), Count(0, 30, 100));
  EXPECT_EQ(Values("A"), Count(0, 20));

  const std::vector<RecordedPoint> points = Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].name, "A");
  EXPECT_EQ(points[0].domain, "default");
  EXPECT_EQ(points[0].description, "Feed \"pump\" (north)");
  EXPECT_EQ(points[0].unit, "bar");
  EXPECT_EQ(points[0].low, 0.0);
  EXPECT_EQ(points[0].high, 16.5);
  EXPECT_EQ(points[0].gap, 30.0);
  ASSERT_TRUE(points[0].newest.has_value());
  EXPECT_EQ(points[0].newest->v, 19.0);
  EXPECT_EQ(points[1].name, "plant:T1");
  EXPECT_EQ(points[1].domain, "plant");
  ASSERT_TRUE(points[1].newest.has_value());
  EXPECT_EQ(points[1].newest->v, 129.0);
  // Each point's data lives under its recorded name.
  EXPECT_TRUE(fs::is_directory(histories_ + "/plant:T1"));
}

TEST_F(ConfiguredNode, ReloadAddsRemovesAndChangesPointsWhileSamplesArriveLosingNone) {
  StartServer("default");
  WriteFile(config_, PointTable("Keep", "default") + PointTable("Drop", "default") +
                         PointTable("Meta", "default", "unit = \"bar\""));
  StartHistorian();
  Write("Drop", 0, 50);
  Write("Keep", 0, 300);
  // The file changes while reports of Keep are still on their way.
  Reload(PointTable("Keep", "default") + PointTable("Meta", "default", "unit = \"kPa\"\ngap = 9") +
         PointTable("New", "default", "description = \"added\""));
  Write("Keep", 300, 600);
  ASSERT_TRUE(PollUntil([&] {
    return Names() == std::vector<std::string>{"Keep", "Meta", "New"};
  }));
  // Metadata changes show at once.
  const std::vector<RecordedPoint> points = Points();
  EXPECT_EQ(points[1].unit, "kPa");
  EXPECT_EQ(points[1].gap, 9.0);
  EXPECT_EQ(points[2].description, "added");
  Write("New", 0, 40, 1000);
  Write("Drop", 50, 80);  // no longer recorded
  Write("Keep", 600, 700);

  // A file that does not load leaves the recorded points as they were.
  Reload(PointTable("Keep", "default") + "[[point]]\nname = \"bad name\"\ndomain = \"default\"\n");
  Write("Keep", 700, 800);
  ASSERT_TRUE(PollUntil([&] { return Values("Keep").size() == 800; }));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Keep", "Meta", "New"}));

  // Drop's samples from before its removal reached its files, which still answer.
  EXPECT_EQ(Values("Keep"), Count(0, 800));
  EXPECT_EQ(Values("New"), Count(0, 40, 1000));
  EXPECT_EQ(Values("Drop"), Count(0, 50));
  EXPECT_FALSE(fs::is_empty(histories_ + "/Drop"));

  // A removed point that comes back is recorded again, into its old files.
  Reload(PointTable("Keep", "default") + PointTable("Drop", "default"));
  ASSERT_TRUE(PollUntil([&] { return Names() == std::vector<std::string>{"Keep", "Drop"}; }));
  Write("Drop", 100, 120);
  ASSERT_TRUE(PollUntil([&] { return Values("Drop").size() == 71; }));
  // Its subscription brings the value it had meanwhile (79) as a sample.
  std::vector<double> drop = Count(0, 50);
  drop.push_back(79);
  for (double v : Count(100, 120)) drop.push_back(v);
  EXPECT_EQ(Values("Drop"), drop);

  // Everything reaches the files at the stop.
  EXPECT_EQ(historian_.Stop(), 0);
}

// A point that does not change keeps one sample of its value, however often its subscription
// is made again: the value each subscription brings repeats the newest sample, already held
// or stored, and is not stored a second time. A live report of that time and value still is.
TEST_F(ConfiguredNode, UnchangedPointIsNotStoredAgainWhenSubscribedAgain) {
  StartServer("default");
  const std::string still = PointTable("Still", "default");
  WriteFile(config_, still);
  Write("Still", 0, 1);  // its value before the historian starts: 0 at start_ + 1
  StartHistorian();
  // The exact samples the historian holds and stores after start_.
  auto stored = [&] {
    std::vector<sample> got;
    int32_t id = 0;
    EXPECT_TRUE(client_->StoredOpen(start_, start_ + 100000.0, "Still", &id).ok());
    for (int32_t first = 0;; first += 100) {
      const size_t before = got.size();
      EXPECT_TRUE(client_->CursorSamples(id, first, 100, &got).ok());
      if (got.size() - before < 100) break;
    }
    EXPECT_TRUE(client_->CursorDestroy(id).ok());
    std::vector<std::pair<double, double>> out;
    for (const sample &x : got) out.emplace_back(x.t, x.v);
    return out;
  };
  // The subscriptions of Still the point server took so far.
  auto subscriptions = [&] {
    size_t n = 0;
    for (const std::string &line : Log("default")) {
      if (line.rfind("0 (report", 0) == 0 && line.find(" Still") != std::string::npos) n++;
    }
    return n;
  };
  const std::vector<std::pair<double, double>> one = {{start_ + 1.0, 0}};
  ASSERT_TRUE(PollUntil([&] { return stored() == one; }));
  struct Case {
    const char *what;
    std::function<void()> again;  // makes the subscription again
  };
  const Case cases[] = {
      {"the historian restarted",
       [&] {
         ASSERT_EQ(historian_.Stop(), 0);
         IP_TaskDestroy(quorlog_);
         quorlog_ = nullptr;
         StartHistorian();
       }},
      {"the queue server restarted",
       [&] {
         kill(brumel_.pid(), SIGKILL);
         brumel_.Stop();
         ASSERT_TRUE(brumel_.Start(Program("brumel"), {}, node_dir_.node())) << brumel_.error();
       }},
      {"a reload that brings the point back",
       [&] {
         Reload(PointTable("Other", "default"));
         ASSERT_TRUE(PollUntil([&] { return Names() == std::vector<std::string>{"Other"}; }));
         Reload(still);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = subscriptions();
    c.again();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PollUntil([&] { return subscriptions() > before; }));
    ASSERT_TRUE(client_->Flush().ok());
    EXPECT_EQ(stored(), one);
  }
  // A live report of the same time and value is stored, as every report is.
  Write("Still", 0, 1);
  const std::vector<std::pair<double, double>> two = {{start_ + 1.0, 0}, {start_ + 1.0, 0}};
  EXPECT_TRUE(PollUntil([&] { return stored() == two; }));
}

}  // namespace
