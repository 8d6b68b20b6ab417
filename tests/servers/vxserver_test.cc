// The point server program itself: its simulator, its options and its state file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pointclient/vx_parse.h"
#include "tests/pointclient/vx_node.h"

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

TEST_F(VxServerTest, SecondServerOfADomainIsRefused) {
  StartServer("plant");
  std::string out;
  EXPECT_EQ(
      sv::ServerProcess::Run(Program("vxserver"), {"--domain", "plant"}, dir_ + "/node", &out), 1);
}

}  // namespace
