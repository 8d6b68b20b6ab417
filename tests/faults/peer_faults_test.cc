// Restarts of the historian's peers while it runs: the point server from its state file, the
// name server from its state file, and the queue server. A historian that stops reading its
// queue for a while: what the point server drops is counted in the historian's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>

#include "ipc/ip_zorvek.h"
#include "pointclient/vx_user.h"
#include "tests/faults/fault_node.h"

namespace faults {
namespace {

constexpr double kRate = 100;
constexpr auto kPatience = std::chrono::seconds(20);

// Whether the name server knows `name`.
bool Known(const char *name) {
  IP_Task *t = IP_TaskNew();
  bool known = IP_ZorvekLookup(name, t) == 0;
  IP_TaskDestroy(t);
  return known;
}

class PeerFaults : public FaultNode {
 protected:
  void SetUp() override {
    FaultNode::SetUp();
    StartPointServer(kRate);
    ASSERT_TRUE(historian_.Start()) << historian_.log();
    ASSERT_TRUE(client_.Connect());
  }
  // The time of the newest sample of the first point that the historian serves, 0 when none.
  double Newest() {
    const double end = std::floor(Now()) + 3600;  // its hold sample is known by this time
    std::vector<sample> s;
    if (!client_.Fetch(kPoints[0], Now() - 5, end, &s)) return 0;
    double newest = 0;
    for (const sample &x : s)
      if (x.t != end) newest = std::max(newest, x.t);
    return newest;
  }
  // Whether samples newer than `after` arrive within `patience`.
  bool CaptureGoesOn(double after, std::chrono::seconds patience = kPatience) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      if (Newest() > after) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether the name server's state file names `name` within `patience`: it writes a change
  // within a second, so a kill before that may lose it by design.
  bool Saved(const char *name, std::chrono::seconds patience = kPatience) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      std::ifstream in(dir_ + "/zorvek.state");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(name) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Client client_;
};

// The point server killed and started again from its state file: it knows its subscriber and
// reports reach the same historian, which was not restarted.
TEST_F(PeerFaults, PointServerRestartedFromItsStateFileReportsAgain) {
  ASSERT_TRUE(CaptureGoesOn(0));
  const pid_t historian = historian_.pid();
  std::vector<std::string> args = {"--domain",         "default", "--state",
                                   dir_ + "/vx.state", "--rate",  std::to_string(kRate)};
  for (const char *p : kPoints) {
    args.push_back("--simulate");
    args.push_back(std::string(p) + "=ramp,1000,100");
  }
  RestartAfterKill(vx_.get(), "servers/vxserver", args);
  EXPECT_TRUE(CaptureGoesOn(Now()));
  EXPECT_EQ(historian_.pid(), historian);
}

// The point server loses the historian's subscriptions while the historian runs: capture
// resumes by itself, and the log never says the points were subscribed when they were not.
//  - The queue server killed: the point server drops the historian (its queue is gone) and
//    saves that; then the point server is killed too, the queue server comes back and the
//    historian makes its queue anew while no point server answers; then the point server
//    comes back from its state, which holds no subscriber.
//  - The point server killed and started without its state file: it answers, but knows no
//    subscriber.
TEST_F(PeerFaults, PointServerThatLostTheSubscriptionsReportsAgain) {
  const std::string state = dir_ + "/vx.state";
  std::vector<std::string> vx_args = {"--domain", "default", "--state",
                                      state,      "--rate",  std::to_string(kRate)};
  for (const char *p : kPoints) {
    vx_args.push_back("--simulate");
    vx_args.push_back(std::string(p) + "=ramp,1000,100");
  }
  auto kill_server = [](sv::ServerProcess *server) {
    kill(server->pid(), SIGKILL);
    server->Stop();  // reaps it
  };
  auto has_subscriber = [&state] {
    std::ifstream in(state);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("(subscriber ") != std::string::npos;
  };
  struct Case {
    const char *what;
    std::function<void()> fault;
    const char *said;  // what the historian's log says at the end
  };
  const Case cases[] = {
      {"queue server restarted while the point server is down",
       [&] {
         kill_server(&brumel_);
         auto deadline = Clock::now() + kPatience;
         while (has_subscriber() && Clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         ASSERT_FALSE(has_subscriber()) << "the point server kept the historian";
         kill_server(vx_.get());
         ASSERT_TRUE(brumel_.Start(Program("servers/brumel"), {}, node_)) << brumel_.error();
         ASSERT_TRUE(historian_.Said("made anew")) << historian_.log();
         EXPECT_TRUE(historian_.Said("subscription(s) failed")) << historian_.log();
         EXPECT_EQ(historian_.log().find("points subscribed again"), std::string::npos)
             << historian_.log();
         ASSERT_TRUE(vx_->Start(Program("servers/vxserver"), vx_args, node_)) << vx_->error();
       },
       "every subscription made again"},
      {"point server restarted without its state file",
       [&] {
         kill_server(vx_.get());
         std::remove(state.c_str());
         ASSERT_TRUE(vx_->Start(Program("servers/vxserver"), vx_args, node_)) << vx_->error();
       },
       "registered anew"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CaptureGoesOn(0));
    const size_t before = historian_.log().size();
    c.fault();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(CaptureGoesOn(Now() + 1)) << historian_.log();
    EXPECT_TRUE(historian_.Said(c.said)) << historian_.log();
    EXPECT_NE(historian_.log().find(c.said, before), std::string::npos) << historian_.log();
  }
}

// The name server killed and started again from its state file: the registrations of the
// processes that still run are known again (the historian is found and answers), one whose
// process ended meanwhile is not, and clients reconnect by themselves.
TEST_F(PeerFaults, NameServerRestartedKnowsTheLiveTasksAgain) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t ghost = fork();
  if (ghost == 0) {
    if (IP_ZorvekInit("ghost", nullptr, "ghost", 0, 0) == nullptr) _exit(1);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(2);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_TRUE(Known("ghost"));
  for (const char *name : {"quorlog", "/vx/default", "ghost"})
    ASSERT_TRUE(Saved(name)) << name << " never reached the name server's state file";

  kill(zorvek_.pid(), SIGKILL);
  zorvek_.Stop();
  ASSERT_EQ(write(done[1], &byte, 1), 1);
  int status = 0;
  ASSERT_TRUE(sv::WaitExit(ghost, Clock::now() + kPatience, &status));
  ASSERT_TRUE(zorvek_.Start(Program("servers/zorvek"), ZorvekArgs(), node_)) << zorvek_.error();

  Client fresh;
  ASSERT_TRUE(fresh.Connect()) << "the historian is not known again";
  EXPECT_EQ(fresh.Text("flush"), "EOK");
  EXPECT_TRUE(Known("/vx/default")) << "the point server is not known again";
  EXPECT_FALSE(Known("ghost"));
  EXPECT_TRUE(CaptureGoesOn(Now()));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// The queue server killed and started again: the historian goes on answering, makes its
// queue anew and subscribes its points again, so capture goes on without a restart of it.
TEST_F(PeerFaults, QueueServerRestartedCaptureGoesOnByItself) {
  ASSERT_TRUE(CaptureGoesOn(0));
  const pid_t historian = historian_.pid();
  RestartAfterKill(&brumel_, "servers/brumel", {});
  EXPECT_EQ(client_.Text("flush"), "EOK");
  ASSERT_TRUE(historian_.Said("points subscribed again")) << historian_.log();
  // Not only the value that the new subscription brings: reports go on after it.
  EXPECT_TRUE(CaptureGoesOn(Now() + 1)) << historian_.log();
  EXPECT_EQ(historian_.pid(), historian);
}

// A historian stopped (SIGSTOP) while a writer makes more reports than its queue and the
// point server's backlog hold: the point server drops the oldest and says how many on standard
// error; once the historian reads again its "status" shows the same count, read from the
// point server's drops file without asking the point server.
class StalledHistorian : public FaultNode {
 protected:
  static constexpr int kBacklog = 2;   // reports the point server keeps beyond the queue
  static constexpr int kWrites = 250;  // twice what the queue (100) and the backlog hold
  // Between two writes: longer than the point server gathers changes of waiting commands, so
  // that each write makes a report of its own.
  static constexpr auto kWriteGap = std::chrono::milliseconds(3);

  void SetUp() override {
    FaultNode::SetUp();
    vxserver_ = ts::Spawn(Program("servers/vxserver"),
                          {"--domain", "default", "--backlog", std::to_string(kBacklog)});
    ASSERT_GT(vxserver_.pid, 0);
    ASSERT_TRUE(Said("ready")) << said_;
    ASSERT_TRUE(historian_.Start()) << historian_.log();
    ASSERT_TRUE(client_.Connect());
  }
  void TearDown() override {
    if (historian_.Alive()) kill(historian_.pid(), SIGCONT);
    ts::Stop(&vxserver_, Clock::now() + kPatience);
    FaultNode::TearDown();
  }

  // Waits until the point server's standard error holds `text`.
  bool Said(const std::string &text) {
    if (said_.find(text) == std::string::npos)
      said_ += ts::ReadUntil(vxserver_.err, text, Clock::now() + kPatience);
    return said_.find(text) != std::string::npos;
  }
  // The value of the status line `name`, "" when there is none.
  std::string Status(const std::string &name) {
    std::string reply;
    if (!client_.Ask("status", &reply)) return "";
    std::istringstream in(reply.substr(0, reply.find('\0')));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
  }
  // Writes 1 .. kWrites into the first point from a child process, one write at a time.
  void Write() {
    const pid_t writer = fork();
    if (writer == 0) {
      IP_Task *me = IP_TaskCreateMe(0, "stallwriter", nullptr, nullptr, 0);
      IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
      if (me == nullptr || msg == nullptr) _exit(2);
      char name[PT_NAME_AREA_SIZE];
      snprintf(name, sizeof name, "%s", kPoints[0]);
      for (int i = 1; i <= kWrites; i++) {
        PT_Point p{};
        p.name = name;
        p.type = PT_REAL;
        p.value.real = i;
        p.conf = 100;
        PT_SetCurrentTime(&p, 1);
        if (VX_WritePoint(me, &p, msg) != 0) _exit(1);
        std::this_thread::sleep_for(kWriteGap);
      }
      _exit(0);
    }
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_TRUE(sv::WaitExit(writer, Clock::now() + kPatience, &status)) << "the writer hangs";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }

  ts::Child vxserver_;
  std::string said_;  // the point server's standard error so far
  Client client_;
};

TEST_F(StalledHistorian, StatusCountsWhatThePointServerDroppedOfItsReports) {
  ASSERT_EQ(Status("point_server_dropped"), "0");
  ASSERT_EQ(kill(historian_.pid(), SIGSTOP), 0);
  Write();
  ASSERT_TRUE(Said("the backlog of quorlog is full")) << said_;
  ASSERT_EQ(kill(historian_.pid(), SIGCONT), 0);

  // The backlog drains once the historian reads again; the line counts what was dropped.
  ASSERT_TRUE(Said("in all to queue")) << said_;
  std::smatch m;
  const std::regex line(R"((\d+) reports to quorlog were dropped from its full backlog \((\d+) )"
                        R"(in all to queue (\S+)\))");
  ASSERT_TRUE(std::regex_search(said_, m, line)) << said_;
  const std::string dropped = m[1], in_all = m[2];
  EXPECT_EQ(dropped, in_all) << "one stall, one count";
  EXPECT_EQ(m[3], "sc/wait" + std::to_string(historian_.pid()));
  EXPECT_GT(std::stoi(dropped), 0);
  EXPECT_LT(std::stoi(dropped), kWrites);

  // The drops file is written within a second of the change.
  std::string shown;
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if ((shown = Status("point_server_dropped")) == in_all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shown, in_all) << said_;
  // The newest reports were kept and reached the history, in the order of their writes, each
  // once. A dropped report takes at least one write with it (two, when a point server kept
  // from its CPU gathered them into one).
  EXPECT_EQ(client_.Text("flush"), "EOK");
  const std::vector<sample> stored = OnDisk(kPoints[0]);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().v, kWrites);
  std::vector<double> written;
  for (const sample &x : stored) {
    if (x.v >= 1) written.push_back(x.v);
  }
  EXPECT_TRUE(std::adjacent_find(written.begin(), written.end(), std::greater_equal<double>()) ==
              written.end())
      << "a value out of order or twice";
  EXPECT_LE(written.size(), static_cast<size_t>(kWrites - std::stoi(dropped)));

  // A stopped point server leaves its count for the historian.
  ASSERT_EQ(WEXITSTATUS(ts::Stop(&vxserver_, Clock::now() + kPatience)), 0);
  EXPECT_EQ(Status("point_server_dropped"), in_all);
}

}  // namespace
}  // namespace faults
