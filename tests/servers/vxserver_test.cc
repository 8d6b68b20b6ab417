// The point server program itself: its simulator, its options and its state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "pointclient/vx_parse.h"
#include "tests/pointclient/vx_node.h"
#include "tests/support/ts_spawn.h"

namespace {

using Records = std::vector<std::pair<std::string, PT_Point>>;

class VxServerTest : public VxNode {};

TEST_F(VxServerTest, SimulatorMovesPointsThatSubscribersSee) {
  StartServer("plant", {"--simulate", "plant:R=ramp,100,1000", "--rate", "50"});
  Register();
  char name[] = "plant:R";
  PT_Point p = NamedPoint(name);
  ASSERT_EQ(VX_RegisterPoint(me_, &p, msg_), 0);
  Records records;
  double last_value = -1;
  uint64_t last_time = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(NextReport(&records));
    ASSERT_FALSE(records.empty());
    const PT_Point &r = records.back().second;
    EXPECT_EQ(records.back().first, "plant:R");
    const uint64_t t = uint64_t{r.seconds} * 1000000000 + r.nanoseconds;
    EXPECT_GT(t, last_time);
    EXPECT_NE(r.value.real, last_value);
    last_time = t;
    last_value = r.value.real;
  }
}

TEST_F(VxServerTest, BadOptionsAndAStateFileItCannotReadStopTheStart) {
  std::string out;
  const std::string node = dir_ + "/node";
  const std::string vxserver = Program("vxserver");
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--domain", "much_too_long"}, node, &out), 2);
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--simulate", "T=wave"}, node, &out), 2);
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--formats", "1,3"}, node, &out), 2);
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--rate"}, node, &out), 2);
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--help"}, node, &out), 0);
  EXPECT_NE(out.find("--simulate"), std::string::npos);

  const std::string state = dir_ + "/bad.state";
  const std::string damaged = "(vxstate 1)\n(point A 1 1.5 100 0 0 10";
  std::ofstream(state) << damaged;
  EXPECT_EQ(sv::ServerProcess::Run(vxserver, {"--state", state}, node, &out), 1);
  std::stringstream kept;
  kept << std::ifstream(state).rdbuf();
  EXPECT_EQ(kept.str(), damaged);  // left as it was
}

// Commands sent to the point server as raw messages, one command per message.
class VxCommandTest : public VxServerTest {
 protected:
  void StartWith(const std::vector<std::string> &args) {
    StartServer("plant", args);
    if (me_ == nullptr) Register();
    server_ = IP_TaskNew();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(IP_ZorvekLookup("/vx/plant", server_), 0);
  }
  void TearDown() override {
    IP_TaskDestroy(server_);
    VxServerTest::TearDown();
  }
  // Sends `data` (a text command with its terminator, or binary records) and returns the
  // reply's status, or -1 when the send failed.
  int Send(const std::string &data) {
    if (IP_MsgBrevan(msg_, data.data(), static_cast<int>(data.size()), VX_MSG_COMMAND, 0) != 0) {
      return -1;
    }
    if (IP_TaskSendSync(me_, server_, msg_, msg_) != 0) return -1;
    return IP_HeaderStatus(msg_->header);
  }
  int Text(const std::string &command) { return Send(command + '\0'); }
  // The point's value read back: its number, or its text for a string point; "" when the read
  // fails.
  std::string Value(const std::string &name) {
    if (Text("(read " + name + ")") != 0) return "";
    PT_Point r{};
    char area[PT_NAME_AREA_SIZE];
    r.name = area;
    if (VX_ParsePointMsg(&r, area, sizeof area, msg_) != 0) return "";
    std::string v = r.type == PT_STRING ? std::string(r.value.str)
                    : r.type == PT_REAL ? std::to_string(static_cast<int>(r.value.real))
                                        : std::to_string(r.value.integer);
    PT_ClearPoint(&r);
    return v;
  }
  // Lines of the command log that tell of a command refused for its length.
  int CutLines() {
    int cut = 0;
    for (const std::string &line : Log("plant")) cut += line.rfind("1 command of ", 0) == 0;
    return cut;
  }
  IP_Task *server_ = nullptr;
};

// One record per point P0..P299 in `format`, all in one message: the value of P<i> is i + 1.
std::string Batch(int32_t format) {
  std::string out;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "P" + std::to_string(i);
    PT_Point r{};
    r.type = PT_REAL;
    r.value.real = i + 1;
    r.conf = 100;
    r.name = const_cast<char *>(name.c_str());
    r.seconds = 1700000000;
    r.nanoseconds = 500000000;
    char record[600];
    const int n = PT_FormatPoint("write", 0, &r, record, sizeof record - 1, format);
    EXPECT_GT(n, 0);
    out.append(record, static_cast<size_t>(n > 0 ? n : 0));
  }
  if (format == PT_FORMAT_TEXT) out.push_back('\0');
  return out;
}

// A command longer than the server takes (its receive buffer cuts it, or grows for it) is
// refused whole, with status 1, before anything of it is applied; one that fits is applied
// whole.
TEST_F(VxCommandTest, ACutCommandIsRefusedBeforeAnythingIsApplied) {
  const std::string long_text(10000, 's');
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string kind;  // "string", "text" or "binary"
    int status;
    bool applied;
  } const cases[] = {
      {"a 10,000-character write, cut", {"--max-command", "8192"}, "string", 1, false},
      {"300 text records, cut", {"--max-command", "8192"}, "text", 1, false},
      {"300 binary records, cut", {"--max-command", "8192"}, "binary", 1, false},
      {"300 text records, whole", {}, "text", 0, true},
      {"300 binary records, whole", {}, "binary", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StartWith(c.args);
    const int cut_before = CutLines();
    ASSERT_EQ(Text("(create S)"), 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(Text("(create P" + std::to_string(i) + ")"), 0);
    if (c.kind == "string") {
      ASSERT_EQ(Text("(write S 0 \"old\" 100 0 0 1700000000 0)"), 0);
      EXPECT_EQ(Text("(write S 0 \"" + long_text + "\" 100 0 0 1700000000 0)"), c.status);
      EXPECT_EQ(Value("S"), c.applied ? long_text : "old");
    } else {
      const int32_t format = c.kind == "text" ? PT_FORMAT_TEXT : PT_FORMAT_RAW;
      EXPECT_EQ(Send(Batch(format)), c.status);
      int written = 0;
      for (int i = 0; i < 300; ++i) written += Value("P" + std::to_string(i)) != "0";
      EXPECT_EQ(written, c.applied ? 300 : 0);
      EXPECT_EQ(Value("P299"), c.applied ? "300" : "0");
    }
    EXPECT_EQ(CutLines() - cut_before, c.applied ? 0 : 1);
    IP_TaskDestroy(server_);
    server_ = nullptr;
    StopServer("plant");
  }
}

TEST_F(VxServerTest, SecondServerOfADomainIsRefused) {
  StartServer("plant");
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(Program("vxserver"), {"--domain", "plant"}, dir_ + "/node", &out), 1);
}

}  // namespace

namespace {

// A subscriber whose receive buffer holds 600 bytes gets a report of 30 changes (about 1500
// bytes) whole: the queue server refuses its short read and keeps the report, its buffer grows
// and reads again. Every change arrives with its own value and time, none cut or lost.
TEST_F(VxCommandTest, AReportLongerThanTheSubscribersBufferArrivesWhole) {
  StartWith({});
  constexpr int kPoints = 30;
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(Text("(create P" + std::to_string(i) + ")"), 0);
  ASSERT_EQ(Text("(report_all 0 0)"), 0);
  std::string batch;
  for (int i = 0; i < kPoints; ++i) {
    batch += "(write P" + std::to_string(i) + " 1 " + std::to_string(i + 1) +
             " 100 0 0 1700000000 500000000)";
  }
  ASSERT_EQ(Text(batch), 0);

  IP_MsgDestroy(msg_);
  msg_ = IP_MsgCreate(nullptr, 600, 0);
  ASSERT_NE(msg_, nullptr);
  Records all, records;
  while (all.size() < static_cast<size_t>(kPoints) && NextReport(&records)) {
    for (auto &r : records) {
      if (r.second.seconds == 1700000000) all.push_back(r);  // the creations came first
    }
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kPoints));
  for (int i = 0; i < kPoints; ++i) {
    EXPECT_EQ(all[i].first, "P" + std::to_string(i));
    EXPECT_EQ(all[i].second.value.real, i + 1);
    EXPECT_EQ(all[i].second.nanoseconds, 500000000u);
  }
}

// Reports of gathered changes are as long as --report-bytes allows (65474 by default), longer
// than a subscriber's buffer of the node's message size: it grows to the first one and reads
// it again, and stays grown, so the next ones of that size are read at once. One command of
// 1,000 writes, twice, in text and in the binary form: every change arrives, in order, none
// cut or lost; with --report-bytes 8192 no report passes the message size.
TEST_F(VxCommandTest, GatheredReportsLongerThanTheSubscribersBufferAllArriveInOrder) {
  constexpr int kPoints = 1000, kRounds = 2;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int format;
    bool longer;  // some report is longer than the message size
  } const cases[] = {
      {"text, by default", {}, PT_FORMAT_TEXT, true},
      {"binary, by default", {}, PT_FORMAT_RAW, true},
      {"text, 8192 bytes", {"--report-bytes", "8192"}, PT_FORMAT_TEXT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StartWith(c.args);
    IP_MsgDestroy(msg_);
    msg_ = IP_MsgCreate(nullptr, 0, 0);  // the node's message size
    ASSERT_NE(msg_, nullptr);
    ASSERT_EQ(msg_->capacity, IP_MSG_DEFAULT_CAPACITY);
    for (int i = 0; i < kPoints; ++i) ASSERT_EQ(Text("(create P" + std::to_string(i) + ")"), 0);
    ASSERT_EQ(Text("(format " + std::to_string(c.format) + ")"), 0);
    ASSERT_EQ(Text("(report_all 0 0)"), 0);
    int grown = 0;
    for (int round = 1; round <= kRounds; ++round) {
      std::string batch;
      for (int i = 0; i < kPoints; ++i) {
        batch += "(write P" + std::to_string(i) + " 1 " + std::to_string(round * kPoints + i) +
                 " 100 0 0 1700000000 " + std::to_string(round) + ")";
      }
      ASSERT_EQ(Text(batch), 0);
      Records records;
      int next = 0, longest = 0, bytes = 0;
      while (next < kPoints && NextReport(&records, &bytes)) {
        longest = std::max(longest, bytes);
        for (const auto &[name, r] : records) {
          if (r.seconds != 1700000000 || r.nanoseconds != static_cast<uint32_t>(round)) {
            continue;  // the creations, or the round before
          }
          ASSERT_LT(next, kPoints);
          EXPECT_EQ(name, "P" + std::to_string(next));
          EXPECT_EQ(r.value.real, round * kPoints + next);
          ++next;
        }
      }
      EXPECT_EQ(next, kPoints) << "round " << round;
      if (c.longer) {
        EXPECT_GT(longest, IP_MSG_DEFAULT_CAPACITY) << "round " << round;
      } else {
        EXPECT_LE(longest, IP_MSG_DEFAULT_CAPACITY) << "round " << round;
      }
      EXPECT_LE(longest, 65536);
      if (round == 1) grown = msg_->capacity;
    }
    EXPECT_EQ(msg_->capacity, grown) << "the buffer grew again";
    IP_TaskDestroy(server_);
    server_ = nullptr;
    StopServer("plant");
  }
}

// --report-bytes takes a number from the node's message size (the room of one record) to what
// a queue stores; anything else stops the start with status 2 and says so.
TEST_F(VxServerTest, ReportBytesOutsideItsBoundsAreRefused) {
  struct Case {
    const char *value;
    const char *message_size;  // IP_MSG_DEFAULT_SIZE, or null when unset
    int status;
  } const cases[] = {
      {"100", nullptr, 2}, {"8191", nullptr, 2}, {"1048555", nullptr, 2}, {"-1", nullptr, 2},
      {"64k", nullptr, 2}, {"", nullptr, 2},     {"16383", "16384", 2},   {"8192", "16384", 2},
  };
  const char *before = getenv("IP_MSG_DEFAULT_SIZE");
  const std::string kept = before != nullptr ? before : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.value) + " with IP_MSG_DEFAULT_SIZE " +
                 (c.message_size != nullptr ? c.message_size : "unset"));
    if (c.message_size != nullptr) {
      setenv("IP_MSG_DEFAULT_SIZE", c.message_size, 1);
    } else {
      unsetenv("IP_MSG_DEFAULT_SIZE");
    }
    ts::Child child =
        ts::Spawn(Program("vxserver"), {"--node", dir_ + "/node", "--report-bytes", c.value},
                  ts::Output::kMerged);
    const std::string out = ts::ReadUntil(child.out, "\n(never)");
    const int status = ts::Wait(&child, ts::Clock::now() + ts::kDeadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << out;
    const std::string low = c.message_size != nullptr ? c.message_size : "8192";
    EXPECT_NE(out.find("--report-bytes takes a number of bytes from " + low), std::string::npos)
        << out;
    EXPECT_NE(out.find("to 1048554 (what a queue stores)"), std::string::npos) << out;
  }
  if (before != nullptr) {
    setenv("IP_MSG_DEFAULT_SIZE", kept.c_str(), 1);
  } else {
    unsetenv("IP_MSG_DEFAULT_SIZE");
  }
}

// One writer alone, write after write: its changes are held while its next command follows
// closely, yet every one reaches the subscriber in order, the last ones without any later
// command; and a write after a pause is reported on its own, well within a second.
TEST_F(VxCommandTest, ALoneWritersChangesAllArriveInOrderAndAPausedWriteAlone) {
  StartWith({});
  ASSERT_EQ(Text("(create L)"), 0);
  ASSERT_EQ(Text("(report_all 0 0)"), 0);
  constexpr int kWrites = 500;
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_EQ(
        Text("(write L 1 " + std::to_string(i) + " 100 0 0 1700000000 " + std::to_string(i) + ")"),
        0);
  }
  int last = 0;
  Records records;
  while (last < kWrites && NextReport(&records)) {
    for (const auto &[name, r] : records) {
      if (r.seconds != 1700000000) continue;  // the creation
      EXPECT_EQ(r.value.real, last + 1);
      last = static_cast<int>(r.value.real);
    }
  }
  EXPECT_EQ(last, kWrites);
  usleep(20000);
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(Text("(write L 1 9999 100 0 0 1700000001 0)"), 0);
  ASSERT_TRUE(NextReport(&records));
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(1));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.value.real, 9999);
}

// Writers that keep the point server busy: the changes of commands waiting at the server go
// out together, yet every change reaches the subscriber, each point's in the order written,
// and the last ones without any later command to push them out.
TEST_F(VxCommandTest, ChangesOfBusyWritersAllArriveInOrderWithoutALaterCommand) {
  StartServer("plant");
  constexpr int kWriters = 4, kWrites = 300;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(3);  // the test closes its end: all start at once
      IP_Task *me = IP_ZorvekInit(("writer" + std::to_string(w)).c_str(), nullptr, nullptr, 0, 0);
      IP_Task *server = IP_TaskNew();
      IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
      if (me == nullptr || server == nullptr || msg == nullptr ||
          IP_ZorvekLookup("/vx/plant", server) != 0)
        _exit(1);
      for (int i = 1; i <= kWrites; ++i) {
        const std::string command = "(write W" + std::to_string(w) + " 1 " + std::to_string(i) +
                                    " 100 0 0 1700000000 " + std::to_string(i) + ")";
        IP_MsgBrevan(msg, command.c_str(), static_cast<int>(command.size()) + 1, VX_MSG_COMMAND, 0);
        if (IP_TaskSendSync(me, server, msg, msg) != 0 || IP_HeaderStatus(msg->header) != 0)
          _exit(2);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  Register();
  server_ = IP_TaskNew();
  ASSERT_NE(server_, nullptr);
  ASSERT_EQ(IP_ZorvekLookup("/vx/plant", server_), 0);
  for (int w = 0; w < kWriters; ++w) ASSERT_EQ(Text("(create W" + std::to_string(w) + ")"), 0);
  ASSERT_EQ(Text("(report_all 0 0)"), 0);
  close(go[1]);

  std::vector<int> last(kWriters, 0);
  int arrived = 0;
  Records records;
  while (arrived < kWriters * kWrites && NextReport(&records)) {
    for (const auto &[name, r] : records) {
      if (r.seconds != 1700000000) continue;  // the creations
      const int w = name[1] - '0';
      ASSERT_TRUE(w >= 0 && w < kWriters) << name;
      EXPECT_EQ(r.value.real, last[w] + 1) << name;  // none lost, none out of order
      last[w] = static_cast<int>(r.value.real);
      ++arrived;
    }
  }
  EXPECT_EQ(arrived, kWriters * kWrites);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// A subscription is in the state file before its reply goes out, so that a point server killed
// just after it answered knows the subscriber after its restart (it used to answer first and
// write after, and a kill in between lost the subscription for good). A FIFO in the place of
// the state's temporary file holds the write up: no reply may come while it waits.
TEST_F(VxCommandTest, ASubscriptionIsSavedBeforeItsReply) {
  const std::string state = dir_ + "/vx.state";
  StartWith({"--state", state});
  const std::string tmp = state + ".tmp";
  ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0);
  std::atomic<int> status{-2};
  std::thread subscriber([&] { status = Text("(report_all 0 0)"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), -2) << "answered before the subscription was written";

  // The server waits in its open for a reader; what it writes names the subscriber.
  const int fd = open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string written;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      written.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 && !written.empty()) {
      break;  // the writer closed it
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(fd);
  subscriber.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_NE(written.find("(subscriber "), std::string::npos) << written;

  // That write failed (a FIFO takes no sync); the next one, an interval later, is the file's.
  std::string saved;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    std::stringstream text;
    text << std::ifstream(state).rdbuf();
    if ((saved = text.str()).find("(subscriber ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(saved.find("(subscriber "), std::string::npos) << saved;
}

// The state is written once more at the stop. When that write fails the changes since the last
// one are lost: the server says so and ends with status 1 (it ended with 0, as after a stop that
// kept everything).
TEST_F(VxCommandTest, AStateThatCannotBeWrittenAtTheStopFailsTheExit) {
  struct Case {
    const char *name;
    bool blocked;  // a directory takes the state file's place while the server runs
    int status;
  };
  for (const Case &c : {Case{"kept", false, 0}, Case{"blocked", true, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string state = dir_ + "/" + c.name + ".state";
    ts::Child server = ts::Spawn(Program("vxserver"), {"--domain", "plant", "--state", state});
    ASSERT_GT(server.pid, 0);
    ASSERT_NE(ts::ReadUntil(server.err, "ready").find("ready"), std::string::npos);
    if (me_ == nullptr) Register();
    IP_TaskDestroy(server_);
    server_ = IP_TaskNew();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(IP_ZorvekLookup("/vx/plant", server_), 0);
    if (c.blocked) {
      std::remove(state.c_str());  // a server with nothing to keep has written none yet
      ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    }
    EXPECT_EQ(Text("(create ANOTHER)"), 0);
    EXPECT_EQ(Text("(write ANOTHER 1 5 100 0 0 1700000000 0)"), 0);
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    const std::string said = ts::ReadUntil(server.err, "the end of its output");
    const int status = ts::Wait(&server, ts::Clock::now() + ts::kDeadline);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << said;
    if (c.blocked) {
      EXPECT_NE(said.find("cannot write " + state), std::string::npos) << said;
      EXPECT_NE(said.find("the state " + state + " could not be written at the stop"),
                std::string::npos)
          << said;
    } else {
      std::stringstream text;
      text << std::ifstream(state).rdbuf();
      EXPECT_NE(text.str().find("ANOTHER"), std::string::npos) << text.str();
    }
  }
}

}  // namespace
