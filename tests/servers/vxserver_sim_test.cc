#include "servers/vxserver_sim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Kind = vx::Motion::Kind;

TEST(MotionTest, ParsesNameKindAndNumbers) {
  vx::Motion s;
  std::string error;
  ASSERT_TRUE(vx::ParseMotion("plant:T1=sine,10,30,20", &s, &error)) << error;
  EXPECT_EQ(s.point, "plant:T1");
  EXPECT_EQ(s.kind, Kind::kSine);
  EXPECT_EQ(s.amplitude, 10);
  EXPECT_EQ(s.period, 30);
  EXPECT_EQ(s.offset, 20);
  ASSERT_TRUE(vx::ParseMotion("W=walk", &s, &error));
  EXPECT_EQ(s.kind, Kind::kWalk);
  EXPECT_EQ(s.amplitude, 1);
  EXPECT_EQ(s.period, 60);
  for (const char *bad : {"T1", "=sine", "T1=wave", "T1=sine,x", "T1=ramp,1,0", "T1=ramp,1,-2",
                          "T1=step,1,2,3,4", "T 1=sine"}) {
    EXPECT_FALSE(vx::ParseMotion(bad, &s, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimulatorTest, ShapesFollowTime) {
  vx::Motion s;
  s.amplitude = 10;
  s.period = 20;
  s.offset = 1;
  s.kind = Kind::kSine;
  EXPECT_NEAR(vx::Simulator::ValueAt(s, 5), 11, 1e-9);
  EXPECT_NEAR(vx::Simulator::ValueAt(s, 15), -9, 1e-9);
  s.kind = Kind::kRamp;
  EXPECT_NEAR(vx::Simulator::ValueAt(s, 25), 3.5, 1e-9);
  s.kind = Kind::kStep;
  EXPECT_EQ(vx::Simulator::ValueAt(s, 5), 1);
  EXPECT_EQ(vx::Simulator::ValueAt(s, 25), 11);
}

class NoTransport : public vx::Transport {
 public:
  bool AttachByAddr(vx::Subscriber *) override { return false; }
  bool AttachByName(vx::Subscriber *) override { return false; }
  Sent Send(vx::Subscriber *, std::string_view) override { return Sent::kOk; }
  bool WaitForRoom(vx::Subscriber *) override { return true; }
  void Detach(vx::Subscriber *s) override { s->handle = nullptr; }
};

TEST(SimulatorTest, StepMovesPointsAndCreatesMissingOnes) {
  NoTransport t;
  vx::PointServer server({}, &t);
  vx::Motion ramp, walk;
  std::string error;
  ASSERT_TRUE(vx::ParseMotion("R=ramp,10,100", &ramp, &error));
  ASSERT_TRUE(vx::ParseMotion("W=walk,5,1,50", &walk, &error));
  vx::Simulator sim({ramp, walk}, 7);
  sim.Step(&server, 1000, 0);
  ASSERT_NE(server.Find("R"), nullptr);
  EXPECT_EQ(server.Find("R")->real, 0);
  EXPECT_EQ(server.Find("R")->seconds, 1000u);
  EXPECT_EQ(server.Find("W")->real, 50);  // the walk starts at its offset
  sim.Step(&server, 1050, 0);
  EXPECT_NEAR(server.Find("R")->real, 5, 1e-9);
  EXPECT_NE(server.Find("W")->real, 50);
  EXPECT_TRUE(server.sim_dirty());
}

}  // namespace
