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
#include "tests/support/ts_spawn.h"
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
    // The recorded series runs minutes ahead of the clock.
    setenv("QUORLOG_FUTURE_TOLERANCE", "100000000", 1);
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
    ASSERT_TRUE(zorvek_.Start(ts::Program("servers/zorvek"), {}, node_)) << zorvek_.error();
    ASSERT_TRUE(brumel_.Start(ts::Program("servers/brumel"), {}, node_)) << brumel_.error();
    ASSERT_TRUE(vxserver_.Start(ts::Program("servers/vxserver"), {"--domain", "default"}, node_))
        << vxserver_.error();
    if (!with_historian) return;
    ASSERT_TRUE(quorlog_.Start(ts::Program("historian/quorlog"), {}, node_)) << quorlog_.error();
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

  // Runs qlquery with `args` and `input` on its standard input; its standard output goes to
  // `out_to` when given (r.out then stays empty).
  ToolRun Query(const std::vector<std::string> &args, const std::string &input = "",
                const std::string &out_to = "") {
    const std::string in = dir_ + "/in", err = dir_ + "/err";
    const std::string out = out_to.empty() ? dir_ + "/out" : out_to;
    std::ofstream(in) << input;
    const pid_t pid = fork();
    if (pid == 0) {
      const int fds[] = {open(in.c_str(), O_RDONLY),
                         open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int fd = 0; fd < 3; ++fd) dup2(fds[fd], fd);
      std::vector<char *> argv;
      std::string program = ts::Program("tools/qlquery");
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
    if (out_to.empty()) r.out = Slurp(out);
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
  const ToolRun r =
      Query({"range", kA, "--from", Epoch(T(0)), "--to", Epoch(End()), "--as-served"});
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

// By default a range is the stored samples with from <= t <= to and nothing else; --bounds
// adds the values in force at both ends, marked; --as-served is the gap-filled series.
TEST_F(QlqueryTest, RangeIsExactUnlessAskedOtherwise) {
  StartNode();
  Record(kA);
  const std::string from = Epoch(T(10) - 0.5), to = Epoch(T(kGapAt) + 0.5);
  ToolRun r = Query({"range", kA, "--from", from, "--to", to});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {"t,v"};
  for (int i = 10; i <= kGapAt; ++i) want.push_back(Epoch(T(i)) + "," + Epoch(i / 2.0));
  EXPECT_EQ(Lines(r.out), want);

  r = Query({"range", kA, "--from", from, "--to", to, "--bounds"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(lines[0], "t,v,kind");
  EXPECT_EQ(lines[1], from + ",4.5,bound");  // sample 9 is in force at from
  EXPECT_EQ(lines[2], Epoch(T(10)) + ",5,stored");
  EXPECT_EQ(lines.back(), to + ",75,bound");

  r = Query({"range", kA, "--from", from, "--to", to, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\"point\":\"" + std::string(kA) + "\",\"t\":" + Epoch(T(10)) +
                                ",\"v\":5,\"kind\":\"stored\"}\n"));

  // The historian's own series: the sample before the range, the hold at the gap, the end.
  r = Query({"range", kA, "--from", from, "--to", to, "--as-served"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> served = Lines(r.out);
  EXPECT_EQ(served[1], Epoch(T(9)) + ",4.5");
  EXPECT_THAT(served, testing::Contains(Epoch(T(kGapAt + 1)) + ",75.5"));  // after it
  EXPECT_EQ(Query({"range", kA, "--bounds", "--as-served"}).status, 2);
}

TEST_F(QlqueryTest, ExportAtAndIntervals) {
  StartNode();
  Record(kA);
  Record(kB);
  const std::string from = Epoch(T(0)), to = Epoch(T(9));
  // Raw: every point's stored samples in turn, with a point column.
  ToolRun r = Query({"export", kA, kB, "--from", from, "--to", to});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "point,t,v");
  EXPECT_EQ(lines[1], std::string(kA) + "," + from + ",0");
  EXPECT_EQ(lines[11], std::string(kB) + "," + from + ",0");
  r = Query({"export", kA, "--from", from, "--to", Epoch(T(0) + 0.5), "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"point\":\"" + std::string(kA) + "\",\"t\":" + from +
                       ",\"v\":0,\"kind\":\"stored\"}\n");
  // Wide: one time column, a column per point; intervals of 5 s, time-weighted means.
  r = Query({"export", kA, kB, "--from", from, "--to", Epoch(T(10)), "--step", "5s"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("t,") + kA + "," + kB);
  EXPECT_EQ(lines[1], from + ",1,1");  // values 0, 0.5, ... 2 held a second each
  EXPECT_EQ(lines[2], Epoch(T(5)) + ",3.5,3.5");
  r = Query({"export", kA, "--from", from, "--to", Epoch(T(10)), "--step", "5s", "--agg", "max"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[1], from + ",2");
  // In the gap: no stored sample, but the value held; after the data: empty cells.
  r = Query({"export", kA, "--from", Epoch(T(kGapAt) - 20), "--to", Epoch(T(kGapAt) - 10), "--step",
             "10", "--agg", "count"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[1], Epoch(T(kGapAt) - 20) + ",0");
  r = Query({"export", kA, "--from", "+1h", "--to", "+2h", "--step", "1h", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"" + std::string(kA) + "\":null}"));  // nothing past now

  // More intervals than one block of the wide export (10,000): none lost, none twice.
  r = Query({"export", kA, "--from", from, "--to", Epoch(T(0) + 150), "--step", "0.01", "--agg",
             "count"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 15001u);
  double counted = 0, previous = 0;
  bool increasing = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    double t = 0, n = 0;
    ASSERT_EQ(sscanf(lines[i].c_str(), "%lf,%lf", &t, &n), 2) << lines[i];
    increasing &= i == 1 || t > previous;
    previous = t;
    counted += n;
  }
  EXPECT_TRUE(increasing);
  EXPECT_EQ(counted, kGapAt);  // samples 0 .. 149 lie in the range

  r = Query({"at", kA, Epoch(T(3) + 0.5), Epoch(T(0) - 1000), "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "point,time,v,sample_t");
  EXPECT_EQ(lines[1], std::string(kA) + "," + Epoch(T(3) + 0.5) + ",1.5," + Epoch(T(3)));
  EXPECT_EQ(lines[2], std::string(kA) + "," + Epoch(T(0) - 1000) + ",,");

  r = Query({"intervals", kA, "--from", from, "--to", Epoch(T(10)), "--step", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "point,start,end,count,first_t,first,last_t,last,min,max,mean,twa,covered,start_t,"
            "start_v");
  EXPECT_EQ(lines[1], std::string(kA) + "," + from + "," + Epoch(T(10)) + ",11," + from + ",0," +
                          Epoch(T(10)) + ",5,0,5,2.5,2.25,10," + from + ",0");
  EXPECT_EQ(Query({"intervals", kA, "--step", "0"}).status, 2);
  EXPECT_EQ(Query({"export", kA, "--step", "1h", "--agg", "median"}).status, 2);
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
  EXPECT_THAT(r.out, HasSubstr("{\"point\":\"" + std::string(kA) + "\",\"t\":\"" + Iso(t0, true) +
                               ".000Z\",\"v\":0,\"kind\":\"stored\"}\n"));

  r = Query({"range", kA, "--from", from, "--to", to, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(",\"t\":" + Epoch(T(1)) + ",\"v\":0.5,\"kind\":\"stored\"}\n"));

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

  // Only the stored samples in the range count; the time-weighted mean runs over the time
  // covered, up to the range's end.
  r = Query({"summary", kA, kB, "--from", from, "--to", Epoch(End())});
  EXPECT_THAT(r.out, StartsWith("point,count,first_t,first_v,last_t,last_v,min,max,mean,twa,"
                                "covered_s\n"));
  // The samples lie a little ahead of the present, so the last value holds no time.
  const double span = T(kSamples - 1) - T(0);
  const double integral = (kGapAt - 1) * (kGapAt - 2) / 4.0 +  // 0 .. 74 a second each
                          (kGapAt - 1) / 2.0 * (1 + kGap) +    // 74.5 over the gap
                          ((kGapAt + kSamples - 2) / 4.0) * (kSamples - kGapAt - 1);
  EXPECT_THAT(r.out, HasSubstr(std::string(kA) + "," + std::to_string(kSamples) + "," + from +
                               ",0," + Epoch(T(kSamples - 1)) + ",149.5,0,149.5,74.75," +
                               Epoch(integral / span) + "," + Epoch(span) + "\n"));
  // kB holds only the value its registration gave, before the range: no data in it.
  EXPECT_THAT(r.out, HasSubstr(std::string(kB) + ",0,no data,"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no data: no samples of " + std::string(kB)));

  r = Query({"summary", kA, "--from", "2001-01-01", "--to", "2001-01-02"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(std::string(kA) + ",0,no data,,,,,,,,0\n"));
  EXPECT_THAT(r.err, HasSubstr("no data: no samples of " + std::string(kA)));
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
  EXPECT_THAT(chart, HasSubstr("<title>" + std::string(kA) + ", " + kB + ": "));

  // To standard output, one value axis per point, limits of the value axis.
  r = Query({"chart", kA, kB, "--from", Epoch(T(0)), "--to", Epoch(End()), "-o", "-", "--axes",
             "per-pen", "--ymin", "-10", "--ymax", "200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Query({"chart", kA, "-o", "-", "--axes", "twin"}).status, 2);
  EXPECT_EQ(Query({"chart", kA, "-o", "-", "--ymin", "5", "--ymax", "1"}).status, 2);
  EXPECT_EQ(Query({"chart", kA, "-o", "-", "--size", "200x150"}).status, 2);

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
      {{"range", kA, "--form", "-1h"}, 2, "not expected: --form"},  // the typo, not a count
      {{"range", kA, "Ferolt_14_0502"}, 2, "range takes one point: export takes several"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"--node", "/x", "rnage", kA}, 2, "unknown command rnage"},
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

// Output that cannot be written (a full disk) fails the command with its reason, never success;
// a step finer than the range's times can tell apart is refused, where its intervals would all
// begin at the same time and their rows never end.
TEST_F(QlqueryTest, UnwritableOutputAndTooFineAStepFail) {
  StartNode();
  Record(kA);
  const std::string from = Epoch(T(0)), to = Epoch(End());
  if (access("/dev/full", W_OK) == 0) {
    const std::vector<std::vector<std::string>> commands = {
        {"range", kA, "--from", from, "--to", to},
        {"range", kA, "--from", from, "--to", to, "--format", "json"},
        {"range", kA, "--from", from, "--to", to, "--as-served"},
        {"export", kA, "--from", from, "--to", to},
        {"export", kA, "--from", from, "--to", to, "--step", "10"},
        {"intervals", kA, "--step", "10", "--from", from, "--to", to},
        {"summary", kA, "--from", from, "--to", to},
        {"at", kA, from},
        {"points"},
    };
    for (const auto &args : commands) {
      const ToolRun r = Query(args, "", "/dev/full");
      EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
      EXPECT_THAT(r.err, HasSubstr("cannot write the output")) << args[0];
    }
  }
  for (const char *step : {"1e-300", "1e-12"}) {
    for (const char *command : {"intervals", "export"}) {
      const ToolRun r = Query({command, kA, "--step", step, "--from", from, "--to", to});
      EXPECT_EQ(r.status, 2) << command << " " << step;
      EXPECT_THAT(r.err, HasSubstr("finer than the times of this range")) << command;
      EXPECT_LT(r.out.size(), 1000u) << command << " " << step;
    }
  }
}

TEST_F(QlqueryTest, HelpOnEveryCommand) {
  for (const char *command : {"range", "export", "intervals", "at", "summary", "chart", "flush",
                              "start-new-file", "delete-old-files"}) {
    const ToolRun r = Query({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_THAT(r.out, HasSubstr("Usage:")) << command;
  }
  const ToolRun r = Query({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("-15min"));
}

TEST_F(QlqueryTest, NoHistorianOnTheNode) {
  // No node directory: reported, and not made.
  ToolRun r = Query({"range", kA});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the node directory " + node_ + " does not exist"));
  EXPECT_THAT(r.err, HasSubstr("bash tools/qlnode start"));
  EXPECT_FALSE(std::filesystem::exists(node_));
  // No name server at all.
  std::filesystem::create_directories(node_);
  r = Query({"range", kA});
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
