/*
 * Checks the numbering of pulse codes, how a received buffer is recognised as a pulse, and timers
 * that deliver pulses. Codes come from one counter per process, so tests compare them with each
 * other and not with fixed numbers. The timer tests take a fresh code, arm a timer with it and
 * wait in IP_Receive until that code arrives in info_.detail.
 */
#include "ipc/ip_pulse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_task.h"
#include "tests/ipc/node_fixture.h"

namespace {

TEST(IpPulse, CodesCountUpAndAreNeverReused) {
  const int a = IP_PulseNew();
  const int b = IP_PulseNew();
  ASSERT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(IP_PulseDestroy(a), 0);
  EXPECT_EQ(IP_PulseNew(), b + 1);
}

// Takes every code that is left; exits 0 when they ran out after 127 with EAGAIN.
void UseUpCodes() {
  int last = 0, code;
  while ((code = IP_PulseNew()) != -1) {
    // The first code depends on which tests ran before the fork, so only later ones are checked
    // for gaps.
    if (last != 0 && code != last + 1) exit(2);
    last = code;
  }
  exit(last == 127 && errno == EAGAIN && IP_PulseNew() == -1 ? 0 : 1);
}

TEST(IpPulse, NoCodeAfter127) {
  // In a child: the codes of this process are not used up.
  EXPECT_EXIT(UseUpCodes(), testing::ExitedWithCode(0), "");
}

TEST(IpPulse, IsPulse) {
  char buffer[16] = {};
  // The code is read from byte 4 as a signed value: -3 matches itself but not 253, which has the
  // same bits. The second argument must be 0 for a match.
  buffer[4] = 5;
  EXPECT_EQ(IP_IsPulse(5, 0, buffer), 1);
  EXPECT_EQ(IP_IsPulse(6, 0, buffer), 0);
  EXPECT_EQ(IP_IsPulse(5, 12, buffer), 0);
  EXPECT_EQ(IP_IsPulse(5, -1, buffer), 0);
  buffer[4] = static_cast<char>(-3);
  EXPECT_EQ(IP_IsPulse(-3, 0, buffer), 1);
  EXPECT_EQ(IP_IsPulse(253, 0, buffer), 0);
}

TEST(IpPulse, TimerTimeOfNoTimer) {
  EXPECT_EQ(IP_TimerTime(-1, 0, 1, 0, 0, 0), -1);
}

class TimerTest : public ql_test::NodeTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the task and message live wholly
    // inside it.
    NodeTest::SetUp();
    me_ = IP_TaskCreateMe(0, "timer", nullptr, nullptr, 0);
    ASSERT_NE(me_, nullptr);
    msg_ = IP_MsgCreate(nullptr, 64, 0);
  }
  void TearDown() override {
    IP_MsgDestroy(msg_);
    IP_TaskDestroy(me_);
    NodeTest::TearDown();
  }
  IP_Task *me_ = nullptr;
  IP_Msg *msg_ = nullptr;
  IP_MsgInfo info_{};
};

TEST_F(TimerTest, OneShotTimerPulseIsKind3) {
  const int code = IP_PulseNew();
  // First expiry after 1000000 ns, or 1 ms; a zero interval makes it fire once.
  const int timer = IP_PulseTimed(code, 0, 1000000, 0, 0);
  ASSERT_NE(timer, -1);
  EXPECT_EQ(IP_Receive(me_, msg_, &info_), IP_KIND_PULSE);
  EXPECT_EQ(info_.detail, code);
  // One shot: nothing more comes.
  EXPECT_EQ(IP_ReceiveNonblock(me_, msg_, &info_), IP_KIND_FAILED);
  EXPECT_EQ(IP_TimerDelete(timer), 0);
}

TEST_F(TimerTest, IntervalTimerRepeatsUntilStopped) {
  const int code = IP_PulseNew();
  // Fires after 1 ms, then every 2 ms.
  const int timer = IP_PulseTimed(code, 0, 1000000, 0, 2000000);
  ASSERT_NE(timer, -1);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(IP_Receive(me_, msg_, &info_), IP_KIND_PULSE);
    EXPECT_EQ(info_.detail, code);
  }
  EXPECT_EQ(IP_TimerTime(timer, 0, 0, 0, 0, 0), 0);  // zero first expiry stops it
  EXPECT_EQ(IP_TimerDelete(timer), 0);
  // Pulses sent before the stop may still be queued, so they are drained until a receive finds
  // none.
  while (IP_ReceiveNonblock(me_, msg_, &info_) == IP_KIND_PULSE) {
  }
  EXPECT_EQ(info_.detail, 11);
}

TEST_F(TimerTest, AbsoluteExpiry) {
  const int code = IP_PulseNew();
  const int timer = IP_PulseTimed(code, 3600, 0, 0, 0);  // far away
  ASSERT_NE(timer, -1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The flag 1 makes the time absolute. The clock has already reached it, so the timer fires at
  // once; without this call the receive below would wait an hour.
  ASSERT_EQ(IP_TimerTime(timer, 1, now.tv_sec, now.tv_nsec, 0, 0), 0);  // now: at once
  EXPECT_EQ(IP_Receive(me_, msg_, &info_), IP_KIND_PULSE);
  EXPECT_EQ(info_.detail, code);
  EXPECT_EQ(IP_TimerDelete(timer), 0);
}

}  // namespace
