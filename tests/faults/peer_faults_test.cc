// Restarts of the historian's peers while it runs: the point server from its state file, the
// name server from its state file, and the queue server.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ipc/ip_zorvek.h"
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

}  // namespace
}  // namespace faults
