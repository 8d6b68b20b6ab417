// The historian process on a real node: the name server, the queue server, the point server of
// the domain "default" and quorlog itself, each test in a fresh node and histories directory.
// The test process is a client task: it writes points through the point server client and
// speaks the request protocol to "quorlog" directly over the message layer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filestore/filedb.h"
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

constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};
constexpr const char *kPoint = "Ferolt_14_0117";
constexpr int kPage = 125;  // samples in one buffer_id_read reply at most
constexpr int kBufSize = 200;

// Local dates of these two zones differ at every instant (26 hours apart).
constexpr const char *kZoneWest = "QLW+12";
constexpr const char *kZoneEast = "QLE-14";

std::string BuildPath(const std::string &path) {
  const char *build = getenv("QL_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/" + path;
}

// Runs `program` to its end on the node `node_dir`, its standard output and error both in
// `*out`; its exit status, or -1.
int RunMerged(const std::string &program, const std::string &node_dir, std::string *out) {
  return sv::ServerProcess::Run("/bin/sh", {"-c", "exec \"$0\" 2>&1", program}, node_dir, out);
}

// The samples of the point's data files in [from, to], the files in name (date) order. The
// first sample of each registration (a point's value when the historian started) lies outside
// the ranges the tests write.
std::vector<sample> FileSamples(const std::string &dir, double from, double to) {
  std::vector<std::string> files;
  for (const auto &e : fs::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<sample> all;
  for (const auto &f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + kSampleSize <= bytes.size(); i += kSampleSize) {
      sample s;
      memcpy(&s.t, bytes.data() + i, 8);
      memcpy(&s.v, bytes.data() + i + 8, 8);
      if (s.t >= from && s.t <= to) all.push_back(s);
    }
  }
  return all;
}

std::vector<std::string> DataFiles(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

template <typename Pred>
bool PollUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Reply {
  int status = -1;
  std::string data;
};

class HistorianNode : public VxNode {
 protected:
  void SetUp() override {
    VxNode::SetUp();
    if (HasFatalFailure()) return;
    histories_ = dir_ + "/histories";
    setenv("QUORLOG_HISTORIES", histories_.c_str(), 1);
    StartServer("default");
    if (HasFatalFailure()) return;
    Register();
    // Later than any point's current time stamp, so every series follows the samples that
    // registration stored.
    start_ = static_cast<uint32_t>(time(nullptr)) + 100000;
  }

  void TearDown() override {
    if (historian_.pid() > 0) {
      EXPECT_EQ(historian_.Stop(), 0);
    }
    ForgetHistorian();
    VxNode::TearDown();
  }

  void StartHistorian(const char *zone = kZoneWest) {
    setenv("TZ", zone, 1);
    ASSERT_TRUE(historian_.Start(BuildPath("historian/quorlog"), {}, dir_ + "/node"))
        << historian_.error();
    ForgetHistorian();
    quorlog_ = IP_TaskNew();
    ASSERT_EQ(IP_ZorvekLookup("quorlog", quorlog_), 0);
  }

  // SIGTERM: the historian flushes and ends with status 0.
  void StopHistorian() {
    ASSERT_EQ(historian_.Stop(), 0);
    ForgetHistorian();
  }

  void ForgetHistorian() {
    if (quorlog_ != nullptr) IP_TaskDestroy(quorlog_);
    quorlog_ = nullptr;
  }

  // One request framed as the clients frame it: the text and its terminator.
  Reply Request(const std::string &text) {
    Reply r;
    if (quorlog_ == nullptr) return r;
    IP_MsgBrevan(msg_, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0);
    if (IP_TaskSendSync(me_, quorlog_, msg_, msg_) != 0) return r;
    r.status = IP_HeaderStatus(msg_->header);
    r.data.assign(IP_MsgData(msg_), IP_HeaderLength(msg_->header));
    return r;
  }

  // interpolate, length, reads in pages, destroy: the samples of [t0, t1].
  std::vector<sample> Range(const char *point, double t0, double t1) {
    char text[256];
    snprintf(text, sizeof text, "interpolate %.6f %.6f %s", t0, t1, point);
    Reply r = Request(text);
    std::vector<sample> out;
    if (r.status != 0 || r.data == std::string("ERROR", 6)) {
      ADD_FAILURE() << "interpolate: " << r.data;
      return out;
    }
    int id = atoi(r.data.c_str());
    int length = atoi(Request("buffer_id_lenght " + std::to_string(id)).data.c_str());
    for (int first = 0; first < length; first += kPage) {
      int count = std::min(kPage, length - first);
      Reply page = Request("buffer_id_read " + std::to_string(id) + " " + std::to_string(first) +
                           " " + std::to_string(count));
      EXPECT_EQ(page.data.size(), static_cast<size_t>(count) * kSampleSize);
      for (size_t i = 0; i + kSampleSize <= page.data.size(); i += kSampleSize) {
        sample s;
        memcpy(&s.t, page.data.data() + i, 8);
        memcpy(&s.v, page.data.data() + i + 8, 8);
        out.push_back(s);
      }
    }
    EXPECT_EQ(Request("buffer_id_destroy " + std::to_string(id)).data, std::string("EOK", 4));
    return out;
  }

  // Writes `count` values of the point, 0.1 s apart from `start`; value i is base + i.
  void WriteSeries(const char *point, int count, uint32_t start, double base = 0) {
    char name[PT_NAME_AREA_SIZE];
    snprintf(name, sizeof name, "%s", point);
    for (int i = 0; i < count; i++) {
      uint32_t tenths = static_cast<uint32_t>(i);
      PT_Point p = RealPoint(name, base + i, start + tenths / 10, (tenths % 10) * 100000000);
      ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0) << i;
    }
  }

  // Waits until the historian holds `count` samples of the point in [t0, t1], the last one at
  // t1. Reports arrive in order, so the one at t1 comes last. A hold sample (the previous value
  // repeated) stands in for it while it has not arrived; every series here changes its value.
  bool Holds(const char *point, double t0, double t1, size_t count) {
    return PollUntil([&] {
      std::vector<sample> got = Range(point, t0, t1);
      size_t n = got.size();
      bool last_is_real =
          n > 0 && std::fabs(got[n - 1].t - t1) < 1e-6 && (n == 1 || got[n - 2].v != got[n - 1].v);
      std::vector<double> times;
      for (const sample &s : got) {
        if (s.t >= t0 && (times.empty() || times.back() != s.t)) times.push_back(s.t);
      }
      return last_is_real && times.size() >= count;
    });
  }

  std::string PointDir(const char *point) const { return histories_ + "/" + point; }
  std::vector<sample> Stored(const char *point) const {
    return FileSamples(PointDir(point), start_, start_ + 100000.0);
  }

  // Waits until the historian process ended, leaving it to Stop() to collect its status.
  bool Ended() {
    return PollUntil([&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(historian_.pid()), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == historian_.pid();
    });
  }

  std::string histories_;
  sv::ServerProcess historian_;
  IP_Task *quorlog_ = nullptr;
  uint32_t start_ = 0;
};

const std::string kEok("EOK", 4);
const std::string kError("ERROR", 6);
const std::string kUnsupported("Unsupported", 12);

TEST(HistorianStartUp, WithoutNameServerExitsOneBeforeAnyFileIsOpened) {
  ts::TempDir tmp("quorlog");
  const std::string &dir = tmp.path();
  setenv("QUORLOG_HISTORIES", (dir + "/histories").c_str(), 1);
  std::string out;
  EXPECT_EQ(RunMerged(BuildPath("historian/quorlog"), dir + "/node", &out), 1);
  EXPECT_NE(out.find("IP_ZorvekInit () failed: are brumel and zorvek running?\n"),
            std::string::npos)
      << out;
  // The directories are made, but no history reached its files.
  for (const char *p : kPoints) {
    ASSERT_TRUE(fs::is_directory(dir + "/histories/" + p)) << p;
    EXPECT_TRUE(fs::is_empty(dir + "/histories/" + p)) << p;
  }
}

// Each case blocks one directory of the store with a plain file where it should be.
TEST(HistorianStartUp, UnwritableHistoriesDirectoryStopsWithItsName) {
  struct Case {
    const char *blocked;  // made a plain file, relative to the temporary directory
    const char *base;     // QUORLOG_HISTORIES, relative to it
    const char *named;    // the directory the message names
  } cases[] = {
      {"file", "file/histories", "file/histories"},
      {"histories/Ferolt_24_0502", "histories", "histories/Ferolt_24_0502"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    ts::TempDir tmp("quorlog");
    const std::string &dir = tmp.path();
    fs::create_directories(fs::path(dir + "/" + c.blocked).parent_path());
    std::ofstream(dir + "/" + c.blocked) << "not a directory";
    setenv("QUORLOG_HISTORIES", (dir + "/" + c.base).c_str(), 1);
    std::string out;
    EXPECT_EQ(RunMerged(BuildPath("historian/quorlog"), dir + "/node", &out), 1);
    EXPECT_NE(out.find(dir + "/" + c.named + " cannot be created or written"), std::string::npos)
        << out;
    // It stops before registering.
    EXPECT_EQ(out.find("IP_ZorvekInit"), std::string::npos) << out;
  }
}

TEST_F(HistorianNode, RegistersEveryPointInOrderCreatesMissingOnesAndSeedsFirstSamples) {
  char name[PT_NAME_AREA_SIZE] = "Ferolt_24_0304";
  PT_Point known = RealPoint(name, 7.25, start_, 250000000);
  ASSERT_EQ(VX_WritePoint(me_, &known, msg_), 0);
  ASSERT_NO_FATAL_FAILURE(StartHistorian());

  // Each point subscribed in order, in batches of "(report_list NAME...)", which make the
  // points the point server did not know; the only create command is the test's own write's.
  std::vector<std::string> subscribed, created;
  for (const std::string &line : Log("default")) {
    if (line.rfind("0 (report_list ", 0) == 0) {
      std::istringstream names(line.substr(15, line.size() - 16));
      for (std::string n; names >> n;) subscribed.push_back(n);
    }
    if (line.rfind("0 (create ", 0) == 0) created.push_back(line.substr(10, line.size() - 11));
  }
  EXPECT_EQ(subscribed, std::vector<std::string>(std::begin(kPoints), std::end(kPoints)));
  EXPECT_EQ(created, std::vector<std::string>{"Ferolt_24_0304"});
  // The points that did not exist were created for the subscription.
  for (const char *p : kPoints) {
    char n[PT_NAME_AREA_SIZE];
    snprintf(n, sizeof n, "%s", p);
    PT_Point read{};
    read.name = n;
    EXPECT_EQ(VX_ReadExistingPoint(me_, &read, msg_), 0) << p;
    if (read.type == PT_STRING) free(read.value.str);
  }
  // The registration reply of the known point is its first sample.
  std::vector<sample> got = Range(name, start_, start_ + 0.25);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].t, start_ + 0.25);
  EXPECT_DOUBLE_EQ(got[0].v, 7.25);
  ASSERT_EQ(Request("flush").data, kEok);
  std::vector<sample> stored = Stored(name);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_DOUBLE_EQ(stored[0].v, 7.25);
}

TEST_F(HistorianNode, PointChangesBecomeSamplesThenDataFiles) {
  WriteSeries(kPoint, 1, start_ - 10, -1);  // the registration's sample, before the series
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  const int n = 2 * kBufSize + 50;
  WriteSeries(kPoint, n, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + (n - 1) / 10.0, n));
  // The registration's sample went into the new data file at start-up; of the two buffers
  // filled since, the older one followed without any request.
  ASSERT_EQ(FileSamples(PointDir(kPoint), 0, start_ - 1).size(), 1u);
  std::vector<sample> early = Stored(kPoint);
  ASSERT_EQ(early.size(), static_cast<size_t>(kBufSize));
  for (int i = 0; i < kBufSize; i++) ASSERT_DOUBLE_EQ(early[i].v, i);

  ASSERT_EQ(Request("flush").data, kEok);
  std::vector<sample> all = Stored(kPoint);
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_DOUBLE_EQ(all[i].v, i);
    ASSERT_NEAR(all[i].t, start_ + i / 10.0, 1e-6);
  }
  // The reports of one point reach only its own history.
  EXPECT_TRUE(Stored("Ferolt_14_0502").empty());
}

TEST_F(HistorianNode, SigtermStoresEverySampleAndEndsWithZero) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  const int n = kBufSize + 77;  // some in the file, the rest in memory
  WriteSeries(kPoint, n, start_);
  WriteSeries("Ferolt_23_0502", 3, start_, 100);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + (n - 1) / 10.0, n));
  ASSERT_TRUE(Holds("Ferolt_23_0502", start_, start_ + 0.2, 3));
  StopHistorian();
  std::vector<sample> all = Stored(kPoint);
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) ASSERT_DOUBLE_EQ(all[i].v, i);
  EXPECT_EQ(Stored("Ferolt_23_0502").size(), 3u);
}

// Reports already in the queue when the signal comes are stored too.
TEST_F(HistorianNode, SigtermStoresReportsStillQueued) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  const int n = 60;
  WriteSeries(kPoint, n, start_);
  // The point server sends its reports after each pass: once it answered this read, every
  // report of the writes is in the historian's queue.
  char name[PT_NAME_AREA_SIZE];
  snprintf(name, sizeof name, "%s", kPoint);
  PT_Point read{};
  read.name = name;
  ASSERT_EQ(VX_ReadExistingPoint(me_, &read, msg_), 0);
  StopHistorian();
  EXPECT_EQ(Stored(kPoint).size(), static_cast<size_t>(n));
}

TEST_F(HistorianNode, SigintStopsLikeSigterm) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  WriteSeries(kPoint, 5, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 0.4, 5));
  ASSERT_EQ(kill(historian_.pid(), SIGINT), 0);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(historian_.Stop(), 0);
  EXPECT_EQ(Stored(kPoint).size(), 5u);
}

TEST_F(HistorianNode, RestartOnTheSameDayKeepsTheFileAndOnAnotherDayStartsNewOnes) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian(kZoneWest));
  WriteSeries(kPoint, 10, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 0.9, 10));
  StopHistorian();
  const std::vector<std::string> first = DataFiles(PointDir(kPoint));
  ASSERT_EQ(first.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(StartHistorian(kZoneWest));
  WriteSeries(kPoint, 10, start_ + 1, 10);
  ASSERT_TRUE(Holds(kPoint, start_ + 1, start_ + 1.9, 10));
  StopHistorian();
  EXPECT_EQ(DataFiles(PointDir(kPoint)), first);
  // The restart's registration brings the last value again, which is not stored a second
  // time; everything is there once, in order.
  std::vector<sample> kept = Stored(kPoint);
  ASSERT_EQ(kept.size(), 20u);
  for (size_t i = 0; i < kept.size(); i++) EXPECT_DOUBLE_EQ(kept[i].v, static_cast<double>(i));

  ASSERT_NO_FATAL_FAILURE(StartHistorian(kZoneEast));
  // The registrations' values are the newest stored samples already: a point's file of the
  // new day begins with its next sample.
  for (const char *p : kPoints) {
    WriteSeries(p, 1, start_ + 2, 20);
    ASSERT_TRUE(Holds(p, start_ + 2, start_ + 2, 1)) << p;
  }
  ASSERT_EQ(Request("flush").data, kEok);
  const std::vector<std::string> now = DataFiles(PointDir(kPoint));
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], first[0]);
  EXPECT_GT(now[1], first[0]);                            // a later local date
  const std::string day = now[1].substr(strlen(kPoint));  // ".YYYYMMDD.dat"
  for (const char *p : kPoints) EXPECT_EQ(DataFiles(PointDir(p)).back(), p + day);
}

TEST_F(HistorianNode, ForeignMessageIsAnsweredRawAndTheLoopGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  const char foreign[] = "no header here, just some bytes";
  char reply[64];
  memset(reply, 0x55, sizeof reply);
  ASSERT_EQ(IP_TaskSendRaw(quorlog_, foreign, sizeof foreign, reply, sizeof reply), 0);
  EXPECT_EQ(std::string(reply, 12), kUnsupported);
  EXPECT_EQ(static_cast<unsigned char>(reply[12]), 0x55);  // exactly 12 bytes came
  Reply r = Request("flush");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, kEok);
}

TEST_F(HistorianNode, UnsupportedRequestIsAnsweredFlushedAndEndsWith255) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  WriteSeries(kPoint, 4, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 0.3, 4));
  Reply r = Request("statistics");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.data, kUnsupported);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(historian_.Stop(), 255);
  EXPECT_EQ(Stored(kPoint).size(), 4u);
}

TEST_F(HistorianNode, RequestProtocolOverTheWire) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  const int n = 2 * kPage + 30;  // three pages
  WriteSeries(kPoint, n, start_);
  const double last = start_ + (n - 1) / 10.0;
  ASSERT_TRUE(Holds(kPoint, start_, last, n));

  std::vector<sample> got = Range(kPoint, start_, last);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) ASSERT_DOUBLE_EQ(got[i].v, i);

  const std::string range = std::to_string(start_) + " " + std::to_string(start_ + 10) + " ";
  const std::string id = Request("interpolate " + range + kPoint).data.c_str();
  EXPECT_EQ(Request("buffer_id_read " + id + " 0 126").data, kError);
  EXPECT_EQ(Request("buffer_id_destroy 0").data, kEok);
  EXPECT_EQ(Request("buffer_id_lenght " + id).data, kError);
  EXPECT_EQ(Request("interpolate " + range + "Nowhere_00_0000").data, kError);

  EXPECT_EQ(Request("flush").data, kEok);
  EXPECT_EQ(Stored(kPoint).size(), static_cast<size_t>(n));
  // Today's files were started at start-up: a second start on the same day changes nothing.
  EXPECT_EQ(Request("start_new_file").data, kError);
  EXPECT_EQ(DataFiles(PointDir(kPoint)).size(), 1u);
  EXPECT_EQ(Request("delete_old_files " + std::to_string(start_ + 100000)).data, kEok);
  EXPECT_EQ(DataFiles(PointDir(kPoint)).size(), 1u) << "the current file stays";
  // The historian goes on serving.
  EXPECT_EQ(Request("buffer_id_destroy 0").data, kEok);
}

// The request is cut where its bytes end, whatever its header claims: the name of an earlier,
// longer request left in the historian's buffer is not read again.
TEST_F(HistorianNode, RequestIsCutAtTheBytesReceived) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  WriteSeries(kPoint, 3, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 0.2, 3));
  const std::string cut = "interpolate " + std::to_string(start_) + " " +
                          std::to_string(start_ + 1);  // no name, no terminator
  const std::string full = cut + " " + kPoint;
  ASSERT_NE(Request(full).data, kError);

  std::string bytes(IP_MSG_HEADER_SIZE, '\0');
  IP_PutLE16(bytes.data() + IP_MSG_OFF_MAGIC, IP_MSG_MAGIC);
  IP_PutLE16(bytes.data() + IP_MSG_OFF_TYPE, IP_MSG_RAW);
  IP_PutLE32(bytes.data() + IP_MSG_OFF_LENGTH, static_cast<uint32_t>(full.size() + 1));
  bytes += cut;
  char reply[64] = {};
  ASSERT_EQ(IP_TaskSendRaw(quorlog_, bytes.data(), static_cast<int>(bytes.size()), reply,
                           sizeof reply - 1),
            0);
  EXPECT_STREQ(reply + IP_MSG_HEADER_SIZE, "ERROR");
}

// A raw binary report holds zero bytes: it is read up to its received length.
TEST_F(HistorianNode, RawBinaryReportInTheQueueIsStored) {
  WriteSeries(kPoint, 1, start_, -1);  // the registration's sample opens the range
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  char name[PT_NAME_AREA_SIZE];
  snprintf(name, sizeof name, "%s", kPoint);
  PT_Point p = RealPoint(name, 42.5, start_, 500000000);
  int n = PT_FormatPoint("write", 0, &p, IP_MsgData(msg_), msg_->capacity, PT_FORMAT_RAW);
  ASSERT_GT(n, 0);
  ASSERT_NE(memchr(IP_MsgData(msg_), '\0', n), nullptr);
  IP_MsgBrevan(msg_, IP_MsgData(msg_), n + 1, VX_MSG_REPORT, 0);
  ASSERT_EQ(IP_TaskSendAsync(me_, quorlog_, msg_, 0), 0);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 0.5, 2));
  std::vector<sample> got = Range(kPoint, start_, start_ + 0.5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[1].t, start_ + 0.5);
  EXPECT_DOUBLE_EQ(got[1].v, 42.5);
}

// The historian asks its point server for the raw binary record form before it subscribes
// (its reports then decode without a parse of text numbers); a server that refuses the form
// goes on reporting text, which is stored as well.
TEST_F(HistorianNode, AsksForRawReportsBeforeItSubscribesAndTakesTextFromAServerThatRefuses) {
  struct Case {
    std::vector<std::string> server_args;
    const char *format_line;  // the point server's log line of the historian's format command
  };
  const Case cases[] = {{{}, "0 (format 2)"}, {{"--formats", "1"}, "1 (format 2)"}};
  constexpr double kValue = 20.123456789012345;
  char name[PT_NAME_AREA_SIZE];
  snprintf(name, sizeof name, "%s", kPoint);
  uint32_t at = start_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format_line);
    StopServer("default");
    ASSERT_NO_FATAL_FAILURE(StartServer("default", c.server_args));
    const size_t before = Log("default").size();
    ASSERT_NO_FATAL_FAILURE(StartHistorian());
    // The historian's commands are the only ones since: its format command comes first.
    const std::vector<std::string> log = Log("default");
    ASSERT_GE(log.size(), before + 2);
    EXPECT_EQ(log[before], c.format_line);
    EXPECT_EQ(log[before + 1].rfind("0 (report_list ", 0), 0u) << log[before + 1];
    PT_Point p = RealPoint(name, kValue, at, 0);
    ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0);
    PT_Point next = RealPoint(name, kValue + 1, at + 1, 0);
    ASSERT_EQ(VX_WritePoint(me_, &next, msg_), 0);
    ASSERT_TRUE(Holds(kPoint, at, at + 1, 2));
    std::vector<sample> got = Range(kPoint, at, at + 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].v, kValue);
    EXPECT_EQ(got[1].v, kValue + 1);
    ASSERT_NO_FATAL_FAILURE(StopHistorian());
    at += 1000;
  }
}

}  // namespace

namespace {

// A client killed while it holds a query buffer leaves nothing behind: the historian releases
// the buffer once it finds the process gone, keeps the buffers of a client that lives, and
// shows both in its status.
TEST_F(HistorianNode, BufferOfAKilledClientIsReleasedAndOthersStay) {
  ASSERT_NO_FATAL_FAILURE(StartHistorian());
  WriteSeries(kPoint, 30, start_);
  ASSERT_TRUE(Holds(kPoint, start_, start_ + 2.9, 30));
  const std::string interpolate =
      "interpolate " + std::to_string(start_) + " " + std::to_string(start_ + 2.9) + " " + kPoint;
  const std::string ours = Request(interpolate).data.c_str();
  ASSERT_NE(ours, "ERROR");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // A forked child has connections of its own: its request comes from its own process id.
    const bool made = Request(interpolate).data != kError;
    char byte = made ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_NE(Request("status").data.find("query_buffers 2\n"), std::string::npos);
  // Id 0 from us leaves the child's buffer alone.
  const std::string mine_again = Request(interpolate).data.c_str();
  EXPECT_EQ(Request("buffer_id_destroy 0").data, kEok);
  EXPECT_NE(Request("status").data.find("query_buffers 1\n"), std::string::npos);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(PollUntil([&] {
    return Request("status").data.find("query_buffers 0\n") != std::string::npos;
  })) << Request("status").data;
  EXPECT_EQ(Request("buffer_id_lenght " + mine_again).data, kError) << "destroyed with id 0";
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
