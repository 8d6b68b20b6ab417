/*
 * Checks how simulated point motions are described, computed and applied. Text such as
 * "T1=sine,10,30,20", or a configuration's points, becomes Motion records. ValueAt turns one
 * record and a time into a value, and a Simulator writes its motions into a PointServer at each
 * Step. The parsing and shape tests need no server, and the stepping test uses a transport stub in
 * place of real messaging.
 */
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
  // The same Motion is parsed into again, so amplitude 1 and period 60 show that omitted numbers
  // get defaults rather than keeping the 10 and 30 of the first parse.
  ASSERT_TRUE(vx::ParseMotion("W=walk", &s, &error));
  EXPECT_EQ(s.kind, Kind::kWalk);
  EXPECT_EQ(s.amplitude, 1);
  EXPECT_EQ(s.period, 60);
  // In order: no '=', an empty name, an unknown kind, a parameter that is no number, a zero and a
  // negative period, a fourth number, and a space in the name.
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
  // A quarter of the 20-second period is the crest, 1 + 10; three quarters, at 15, is the trough,
  // 1 - 10.
  EXPECT_NEAR(vx::Simulator::ValueAt(s, 5), 11, 1e-9);
  EXPECT_NEAR(vx::Simulator::ValueAt(s, 15), -9, 1e-9);
  s.kind = Kind::kRamp;
  // The ramp starts over each period: 25 is 5 into the second one, so 1 + 10 * 5/20 = 3.5.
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
  // The first step sets the time origin, so the ramp reads 0 at clock 1000; at 1050 half of its
  // 100-second period has passed, giving 5.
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

namespace {

TEST(MotionTest, ARangeInTheNameGivesOneMotionPerNumber) {
  std::vector<vx::Motion> out;
  std::string error;
  // The leading zeros of 008 set the width, so 8 to 11 become P008 to P011, and the text after the
  // brace stays in every name.
  ASSERT_TRUE(vx::ParseMotions("plant:P{008..011}_x=ramp,5,10", &out, &error)) << error;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].point, "plant:P008_x");
  EXPECT_EQ(out[3].point, "plant:P011_x");
  EXPECT_EQ(out[3].kind, vx::Motion::Kind::kRamp);
  EXPECT_EQ(out[3].amplitude, 5);
  EXPECT_EQ(out[3].period, 10);
  // Without zeros the numbers take their own width; without a range, the motion itself.
  ASSERT_TRUE(vx::ParseMotions("Q{9..10}=sine", &out, &error)) << error;
  ASSERT_TRUE(vx::ParseMotions("R=step", &out, &error)) << error;
  // ParseMotions appends to what the vector holds: 4 from the first call, 2 from Q and 1 from R.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[4].point, "Q9");
  EXPECT_EQ(out[5].point, "Q10");
  EXPECT_EQ(out[6].point, "R");
}

TEST(MotionTest, BadRangesAreRefusedAndAddNothing) {
  const char *bad[] = {"P{5..1}=sine",       "P{1..}=sine",  "P{a..3}=sine", "P{1..3=sine",
                       "P{0..1000000}=sine", "P{1..3}=jump", "P{1..3}",      "P{1.3}=sine"};
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    std::vector<vx::Motion> out;
    std::string error;
    EXPECT_FALSE(vx::ParseMotions(text, &out, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(out.empty());
  }
}

TEST(MotionTest, EveryPointOfTheDomainInAConfigurationMovesInItsRange) {
  cf::Config config;
  std::string error;
  ASSERT_TRUE(cf::ParseConfig(R"(
[[point]]
name = "A"
domain = "default"
low = 10
high = 30
[[point]]
name = "B"
domain = "plant"
[[point]]
name = "C"
domain = "default"
)",
                              "p.toml", &config, &error))
      << error;
  const std::vector<vx::Motion> def = vx::MotionsOfConfig(config, "default");
  ASSERT_EQ(def.size(), 2u);
  EXPECT_EQ(def[0].point, "A");
  // The limits 10 and 30 give the middle, 20, as offset and half the span, 10, as amplitude, which
  // keeps the motion within them.
  EXPECT_EQ(def[0].offset, 20);
  EXPECT_EQ(def[0].amplitude, 10);
  EXPECT_EQ(def[1].point, "C");
  EXPECT_EQ(def[1].amplitude, 1);
  EXPECT_NE(def[0].period, def[1].period);
  for (double t = 0; t < 200; t += 0.7) {
    const double v = vx::Simulator::ValueAt(def[0], t);
    EXPECT_GE(v, 10);
    EXPECT_LE(v, 30);
  }
  // Points of another domain go by the name their server keeps.
  const std::vector<vx::Motion> plant = vx::MotionsOfConfig(config, "plant");
  ASSERT_EQ(plant.size(), 1u);
  EXPECT_EQ(plant[0].point, "plant:B");
}

}  // namespace
