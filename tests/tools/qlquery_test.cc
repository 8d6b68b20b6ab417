// qlquery against a real node: name server, queue server, point server and historian in a fresh
// node directory and histories directory. Samples are written through the point client with
// chosen time stamps, so every answer is known.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "pointclient/vx_user.h"
#include "points/pt_parse.h"
#include "servers/sv_launch.h"
#include "tests/support/ts_temp_dir.h"

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr int kSamples = 300;  // more than two pages of 125
constexpr double kGap = 30;    // after sample kGapAt the time jumps: a hold sample
constexpr int kGapAt = 150;

std::string Program(const std::string &dir, const std::string &name) {
  return sv::BuildDir() + "/" + dir + "/" + name;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DDTHH:MM:SS" of t, local or UTC, written here with strftime.
std::string Iso(time_t t, bool utc) {
  struct tm tm {};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

class QlqueryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    node_ = dir_ + "/node";
    histories_ = dir_ + "/histories";
    std::filesystem::create_directories(histories_);
    setenv("QUORLOG_NODE_DIR", node_.c_str(), 1);
    setenv("QUORLOG_HISTORIES", histories_.c_str(), 1);
    // A zone with an offset, so that local and UTC forms differ.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }

  void TearDown() override {
    if (msg_ != nullptr) IP_MsgDestroy(msg_);
    quorlog_.Stop();
    vxserver_.Stop();
    brumel_.Stop();
    zorvek_.Stop();
  }

  void StartNode(bool with_historian = true) {
    ASSERT_TRUE(zorvek_.Start(Program("servers", "zorvek"), {}, node_)) << zorvek_.error();
    ASSERT_TRUE(brumel_.Start(Program("servers", "brumel"), {}, node_)) << brumel_.error();
    ASSERT_TRUE(vxserver_.Start(Program("servers", "vxserver"), {"--domain", "default"}, node_))
        << vxserver_.error();
    if (!with_historian) return;
    ASSERT_TRUE(quorlog_.Start(Program("historian", "quorlog"), {}, node_)) << quorlog_.error();
  }

  // Writes kSamples values of `point` at base_ + i (kGap more from kGapAt on), value i / 2, and
  // waits until the historian holds them all.
  void Record(const char *point) {
    if (me_ == nullptr) {
      me_ = IP_TaskCreateMe(0, "qlquery_test", nullptr, nullptr, 0);
      msg_ = IP_MsgCreate(nullptr, 0, 0);
      ASSERT_NE(me_, nullptr);
      ASSERT_NE(msg_, nullptr);
      base_ = std::floor(time(nullptr)) + 2;
    }
    for (int i = 0; i < kSamples; ++i) {
      PT_Point p{};
      p.name = const_cast<char *>(point);
      p.type = PT_REAL;
      p.value.real = i / 2.0;
      p.conf = 100;
      const double t = T(i);
      p.seconds = static_cast<uint32_t>(t);
      p.nanoseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1e9));
      ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0) << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const ToolRun r = Query({"summary", point, "--from", Epoch(T(0)), "--to", Epoch(End())});
      const std::vector<std::string> lines = Lines(r.out);
      if (r.status == 0 && lines.size() == 2 &&
          lines[1].find("," + Epoch((kSamples - 1) / 2.0) + ",") != std::string::npos) {
        return;  // the last value has arrived
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.out << r.err;
      usleep(50 * 1000);
    }
  }

  double T(int i) const { return base_ + i + (i >= kGapAt ? kGap : 0); }
  double End() const { return T(kSamples - 1) + 10; }
  static std::string Epoch(double t) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", t);
    return text;
  }

  // Runs qlquery with `args` and `input` on its standard input.
  ToolRun Query(const std::vector<std::string> &args, const std::string &input = "") {
    const std::string in = dir_ + "/in", out = dir_ + "/out", err = dir_ + "/err";
    std::ofstream(in) << input;
    const pid_t pid = fork();
    if (pid == 0) {
      const int fds[] = {open(in.c_str(), O_RDONLY),
                         open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int fd = 0; fd < 3; ++fd) dup2(fds[fd], fd);
      std::vector<char *> argv;
      std::string program = Program("tools", "qlquery");
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (std::string &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    ToolRun r;
    int status = 0;
    if (pid > 0 &&
        sv::WaitExit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60), &status)) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // The samples of a CSV range output from base_ on (the historian may add one before it).
  std::vector<std::pair<double, double>> Csv(const std::string &out) {
    std::vector<std::pair<double, double>> samples;
    for (const std::string &line : Lines(out)) {
      double t, v;
      if (sscanf(line.c_str(), "%lf,%lf", &t, &v) == 2 && t >= base_) samples.push_back({t, v});
    }
    return samples;
  }

  ts::TempDir tmp_{"qlquery"};
  std::string dir_, node_, histories_;
  sv::ServerProcess zorvek_, brumel_, vxserver_, quorlog_;
  IP_Task *me_ = nullptr;
  IP_Msg *msg_ = nullptr;
  double base_ = 0;
};

TEST_F(QlqueryTest, RangeLongerThanAPageAsCsvWithHoldSample) {
  StartNode();
  Record(kA);
  const ToolRun r = Query({"range", kA, "--from", Epoch(T(0)), "--to", Epoch(End())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("t,v\n"));
  const auto samples = Csv(r.out);
  // Every sample, the hold sample at the gap and the one carrying the last value to the end.
  ASSERT_EQ(samples.size(), kSamples + 2u);
  EXPECT_EQ(samples[0], std::make_pair(T(0), 0.0));
  EXPECT_EQ(samples[kGapAt], std::make_pair(T(kGapAt), (kGapAt - 1) / 2.0));  // hold
  EXPECT_EQ(samples[kGapAt + 1], std::make_pair(T(kGapAt), kGapAt / 2.0));
  EXPECT_EQ(samples.back(), std::make_pair(End(), (kSamples - 1) / 2.0));
}

TEST_F(QlqueryTest, EveryTimeFormGivesTheSameRange) {
  StartNode();
  Record(kA);
  const time_t from = static_cast<time_t>(T(0)), to = static_cast<time_t>(End());
  const std::vector<std::vector<std::string>> forms = {
      {Epoch(T(0)), Epoch(End())},
      {Iso(from, true) + "Z", Iso(to, true) + "Z"},
      {Iso(from, false), Iso(to, false)},  // local time of the zone set above
      {Iso(from, true) + "+00:00", Iso(to, true).substr(0, 16) + "+00:00"},
  };
  const ToolRun expected = Query({"range", kA, "--from", forms[0][0], "--to", forms[0][1]});
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (size_t i = 1; i < 3; ++i) {
    const ToolRun r = Query({"range", kA, "--from", forms[i][0], "--to", forms[i][1]});
    ASSERT_EQ(r.status, 0) << forms[i][0] << ": " << r.err;
    EXPECT_EQ(r.out, expected.out) << forms[i][0];
  }
  // Minutes only: the range ends before the last minute's samples, but begins the same.
  const ToolRun minutes = Query({"range", kA, "--from", forms[3][0], "--to", forms[3][1]});
  ASSERT_EQ(minutes.status, 0) << minutes.err;
  EXPECT_EQ(Csv(minutes.out).front(), Csv(expected.out).front());
  // Relative to now: the samples lie a few minutes ahead of now.
  const ToolRun relative = Query({"range", kA, "--from", "-1min", "--to", "+10min"});
  ASSERT_EQ(relative.status, 0) << relative.err;
  const auto samples = Csv(relative.out);
  ASSERT_GE(samples.size(), static_cast<size_t>(kSamples));
  EXPECT_EQ(samples[0], std::make_pair(T(0), 0.0));
}

TEST_F(QlqueryTest, OutputFormatsAndTimeStyles) {
  StartNode();
  Record(kA);
  const std::string from = Epoch(T(0)), to = Epoch(T(2));
  const time_t t0 = static_cast<time_t>(T(0));

  ToolRun r = Query({"range", kA, "--from", from, "--to", to, "--format", "json", "--time", "utc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\"t\":\"" + Iso(t0, true) + ".000Z\",\"v\":0}\n"));

  r = Query({"range", kA, "--from", from, "--to", to, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\"t\":" + Epoch(T(1)) + ",\"v\":0.5}\n"));

  r = Query({"range", kA, "--from", from, "--to", to, "--time", "local"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(Iso(t0, false) + ".000+01:00,0\n"));

  r = Query({"range", kA, "--from", from, "--to", to, "--format", "table"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("t "));
  EXPECT_THAT(lines[1], StartsWith("-----"));
  EXPECT_THAT(r.out, HasSubstr(Iso(t0, false) + ".000+01:00"));  // a table shows local time
  EXPECT_EQ(lines[2].size(), lines[3].size());                   // columns line up

  r = Query({"summary", kA, kB, "--from", from, "--to", Epoch(End())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("point,count,first_t,first_v,last_t,last_v,min,max\n"));
  EXPECT_THAT(r.out, HasSubstr(std::string(kA) + "," + std::to_string(kSamples + 2) + "," + from +
                               ",0," + Epoch(End()) + ",149.5,0,149.5\n"));
  // kB holds only the value its registration gave: it lasts through the range.
  EXPECT_THAT(r.out, HasSubstr(std::string(kB) + ",2,"));

  r = Query({"summary", kA, "--from", "2001-01-01", "--to", "2001-01-02"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(std::string(kA) + ",0,,,,,,\n"));
  EXPECT_THAT(r.err, HasSubstr("no samples of " + std::string(kA)));
}

TEST_F(QlqueryTest, ChartsShowThePointsAskedFor) {
  StartNode();
  Record(kA);
  Record(kB);
  const std::string svg = dir_ + "/trend.svg", png = dir_ + "/trend.png";
  ToolRun r = Query({"chart", kA, kB, "--from", Epoch(T(0)), "--to", Epoch(End()), "-o", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string chart = Slurp(svg);
  EXPECT_THAT(chart, HasSubstr("<svg"));
  EXPECT_THAT(chart, HasSubstr(kA));
  EXPECT_THAT(chart, HasSubstr(kB));
  EXPECT_THAT(chart, Not(HasSubstr("Ferolt_14_0304")));
  EXPECT_THAT(chart, HasSubstr("time (local, UTC+01:00)"));

  r = Query({"chart", kA, "--from", Epoch(T(0)), "--to", Epoch(End()), "-o", png, "--title",
             "Line 3 trend", "--size", "800x400"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = Slurp(png);
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image.substr(16, 8), std::string("\0\0\x03\x20\0\0\x01\x90", 8));  // 800 x 400
  EXPECT_THAT(r.err, HasSubstr("wrote " + png));

  r = Query({"chart", kA, "--from", Epoch(T(0)), "--to", Epoch(End()), "-o", dir_ + "/x.jpg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(".png or .svg"));
  r = Query({"chart", kA, "-o", png, "--size", "big"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("WIDTHxHEIGHT"));
  // A point without samples is left out; with none left there is nothing to draw.
  r = Query({"chart", kA, "--from", "2001-01-01", "--to", "2001-01-02", "-o", dir_ + "/e.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("nothing to draw"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/e.png"));
}

TEST_F(QlqueryTest, MaintenanceRequests) {
  StartNode();
  Record(kA);
  ToolRun r = Query({"flush"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "EOK\n");
  // Every sample is in the point's data file now.
  uintmax_t bytes = 0;
  for (const auto &f : std::filesystem::directory_iterator(histories_ + "/" + kA)) {
    bytes += f.file_size();
  }
  EXPECT_GE(bytes, kSamples * 16u);

  // Today's files exist since start-up: a second start today says so plainly.
  r = Query({"start-new-file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "today's data files exist already: recording goes on in them (no new file started)\n");

  // Deleting asks first; anything but yes deletes nothing.
  r = Query({"delete-old-files", "--before", "+1d"}, "no\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Type yes to go on"));
  EXPECT_THAT(r.err, HasSubstr("nothing deleted"));
  r = Query({"delete-old-files", "--before", "+1d"});  // no answer at all
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::is_empty(histories_ + "/" + kA));

  r = Query({"delete-old-files", "--before", "2001-01-01"}, "yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::is_empty(histories_ + "/" + kA));
  // Today's file stays, whatever the cut-off: the point appends to it.
  r = Query({"delete-old-files", "--before", "+1d", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::is_empty(histories_ + "/" + kA)) << "the current file stays";
}

TEST_F(QlqueryTest, ErrorsSayWhatToDo) {
  StartNode();
  Record(kA);
  const struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{"range", "Nope_1"}, 1, "does not record the point \"Nope_1\". It records: Ferolt_14_0117"},
      {{"range", kA, "--from", "2001-01-01", "--to", "2001-01-02"}, 1, "no samples of "},
      {{"range", kA, "--from", "last tuesday"}, 2, "cannot read the time \"last tuesday\""},
      {{"range", kA, "--to", "2026-02-30"}, 2, "cannot read the time"},
      {{"range", kA, "--from", "now", "--to", "-1h"}, 2, "must lie before"},
      {{"range", kA, "--format", "xml"}, 2, "csv, json or table"},
      {{"range", kA, "--time", "mars"}, 2, "epoch, local or utc"},
      {{"range", "two words"}, 2, "one word"},
      {{"range"}, 2, "POINT is required"},
      {{"frobnicate"}, 2, ""},
      {{}, 2, "A subcommand is required"},
      {{"delete-old-files"}, 2, "--before is required"},
  };
  for (const auto &c : cases) {
    const ToolRun r = Query(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + r.err;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << what;
  }
}

TEST_F(QlqueryTest, HelpOnEveryCommand) {
  for (const char *command :
       {"range", "summary", "chart", "flush", "start-new-file", "delete-old-files"}) {
    const ToolRun r = Query({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_THAT(r.out, HasSubstr("Usage:")) << command;
  }
  const ToolRun r = Query({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("-15min"));
}

TEST_F(QlqueryTest, NoHistorianOnTheNode) {
  // No name server at all.
  ToolRun r = Query({"range", kA});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no historian registered as \"quorlog\""));
  EXPECT_THAT(r.err, HasSubstr("bash tools/qlnode start"));
  // A name server, but no historian registered.
  StartNode(false);
  r = Query({"flush"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no historian registered as \"quorlog\" on this node"));
  EXPECT_THAT(r.err, HasSubstr("Is the node started?"));
}

TEST_F(QlqueryTest, HistorianGoneMidSession) {
  StartNode();
  Record(kA);
  quorlog_.Stop();
  const ToolRun r = Query({"range", kA});
  EXPECT_EQ(r.status, 1);
  // Its registration ends with its process.
  EXPECT_THAT(r.err, HasSubstr("no historian registered as \"quorlog\""));
}

}  // namespace
