// Timers that deliver pulses and descriptor notification, with the input coming from
// another process.
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/pf_kernel.h"
#include "tests/platform/pf_test_util.h"

namespace {

using pftest::Spawn;
using pftest::WaitExit;

// Checks that timer expiries and input on a descriptor arrive as pulses on a channel of this
// process. SetUp makes the channel and a connection to it, and the events that should be delivered
// are built on that connection. The tests then arm a timer or a descriptor and read the channel
// through NextPulse, or through ExpectQuiet where nothing may come. Child processes supply a
// foreign channel and the pipe input, and small handshakes keep them in step with the test.
class NotifyTest : public pftest::NodeDirTest {
 protected:
  void SetUp() override {
    // The base goes first because creating a channel puts a socket into the node directory.
    NodeDirTest::SetUp();
    chid_ = pf::ChannelCreate(0);
    ASSERT_GT(chid_, 0);
    coid_ = pf::ConnectAttach(0, 0, chid_, pf::kSideChannel, 0);
    ASSERT_GE(coid_, 0);
  }

  // The next pulse within limit_ms: its code and value, false when none came.
  bool NextPulse(int limit_ms, int *code, int32_t *value) {
    uint64_t ns = uint64_t(limit_ms) * 1000000;
    // The limit is set before each receive, so a pulse that never comes ends the wait instead of
    // hanging the test.
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &ns, nullptr);
    uint8_t buf[16];
    // A pulse is received as 0. A timeout or an ordinary message gives another result and counts
    // as no pulse, with code and value left unset.
    if (pf::MsgReceive(chid_, buf, sizeof buf, nullptr) != 0) return false;
    *code = pf::PulseCode(buf);
    *value = pf::PulseValue(buf);
    return true;
  }

  // Fails when a pulse comes within a short while.
  void ExpectQuiet() {
    int code;
    int32_t value;
    // The code is printed only on failure, and by then NextPulse has filled it in.
    EXPECT_FALSE(NextPulse(100, &code, &value)) << "unexpected pulse code " << code;
  }

  int chid_ = -1;
  int coid_ = -1;
};

// Splits nanoseconds into seconds and a rest below one second, as timerspec fields require:
// 1500000000 becomes 1 s and 500000000 ns. A first_ns of 0 gives the value that stops a timer.
struct itimerspec TimerSpec(long first_ns, long interval_ns) {
  struct itimerspec its = {};
  its.it_value.tv_sec = first_ns / 1000000000;
  its.it_value.tv_nsec = first_ns % 1000000000;
  its.it_interval.tv_sec = interval_ns / 1000000000;
  its.it_interval.tv_nsec = interval_ns % 1000000000;
  return its;
}

TEST_F(NotifyTest, RepeatingTimerDeliversItsPulsesUntilDeleted) {
  pf::SigEvent ev = pf::PulseEvent(coid_, pf::getprio(0), 17, 99);
  int timer = 0;
  ASSERT_EQ(pf::timer_create(CLOCK_REALTIME, &ev, &timer), 0);
  // First expiry after 20 ms, then one every 10 ms; the three pulses below show that it repeats.
  struct itimerspec its = TimerSpec(20000000, 10000000);
  ASSERT_EQ(pf::timer_settime(timer, 0, &its, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    int code = 0;
    int32_t value = 0;
    ASSERT_TRUE(NextPulse(5000, &code, &value)) << i;
    EXPECT_EQ(code, 17);
    EXPECT_EQ(value, 99);
  }
  EXPECT_EQ(pf::timer_delete(timer), 0);
  // The quiet time of 100 ms spans ten intervals, and a pulse still queued from before the
  // deletion would fail it too.
  ExpectQuiet();
  EXPECT_EQ(pf::timer_delete(timer), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Both spellings of the absolute flag, and a zero first expiry that stops the timer.
TEST_F(NotifyTest, AbsoluteTimerFiresOnceAndZeroStops) {
  for (int flags : {TIMER_ABSTIME, pf::kTimerAbstime}) {
    // The flag doubles as the pulse value, which ties the pulse to the spelling under test.
    pf::SigEvent ev = pf::PulseEvent(coid_, 10, 3, flags);
    int timer = 0;
    ASSERT_EQ(pf::timer_create(CLOCK_REALTIME, &ev, &timer), 0);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct itimerspec its = {};
    its.it_value = now;
    its.it_value.tv_nsec += 30000000;
    // Carries into the seconds, as tv_nsec must stay below 1000000000: 980000000 plus 30000000
    // becomes one more second and 10000000 ns.
    if (its.it_value.tv_nsec >= 1000000000) {
      its.it_value.tv_nsec -= 1000000000;
      its.it_value.tv_sec += 1;
    }
    ASSERT_EQ(pf::timer_settime(timer, flags, &its, nullptr), 0);
    int code = 0;
    int32_t value = 0;
    ASSERT_TRUE(NextPulse(5000, &code, &value));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(value, flags);
    ExpectQuiet();
    EXPECT_EQ(pf::timer_delete(timer), 0);
  }
  pf::SigEvent ev = pf::PulseEvent(coid_, 10, 4, 0);
  int timer = 0;
  ASSERT_EQ(pf::timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
  // At 50 ms the expiry would fall inside the 100 ms that ExpectQuiet listens, so a timer that was
  // not stopped would be noticed.
  struct itimerspec its = TimerSpec(50000000, 0);
  ASSERT_EQ(pf::timer_settime(timer, 0, &its, nullptr), 0);
  struct itimerspec zero = TimerSpec(0, 0);
  ASSERT_EQ(pf::timer_settime(timer, 0, &zero, nullptr), 0);
  ExpectQuiet();
  EXPECT_EQ(pf::timer_delete(timer), 0);
}

TEST_F(NotifyTest, TimerRefusesEventsItCannotDeliver) {
  pid_t me = getpid();
  int other_chid = -1;
  pftest::Channel32 ready, stop;
  // The channel is created in the child so that it belongs to another process, and the child stays
  // alive until stop is put.
  pid_t other = Spawn([&] {
    ready.Put(pf::ChannelCreate(0));
    stop.Get();
    return 0;
  });
  other_chid = ready.Get();
  // Attaching to the foreign channel succeeds; it is timer_create that refuses the event.
  int remote = pf::ConnectAttach(0, other, other_chid, pf::kSideChannel, 0);
  ASSERT_GE(remote, 0);
  struct Case {
    pf::SigEvent ev;
    int err;
  } cases[] = {
      {pf::PulseEvent(remote, 10, 1, 0), ENOTSUP},    // a channel of another process
      {pf::PulseEvent(0x40000999, 10, 1, 0), EBADF},  // no such connection
      {pf::SigEvent{}, EINVAL},                       // no notification
      {pf::PulseEvent(coid_, 10, 300, 0), EINVAL},    // code beyond 8 bits
  };
  for (const Case &c : cases) {
    int timer = 0;
    // Cleared so that an error left by the previous case can't satisfy the check.
    errno = 0;
    EXPECT_EQ(pf::timer_create(CLOCK_REALTIME, &c.ev, &timer), -1);
    EXPECT_EQ(errno, c.err);
  }
  struct itimerspec its = TimerSpec(1000, 0);
  EXPECT_EQ(pf::timer_settime(12345, 0, &its, nullptr), -1);
  stop.Put(1);
  EXPECT_EQ(WaitExit(other), 0);
  (void)me;
}

// A pipe whose writer is another process: arming, the pulse with the event's value, polling
// and disarming.
TEST_F(NotifyTest, ArmedDescriptorDeliversItsPulseOnInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pftest::Channel32 go;
  // Spawned after the pipe is made, so the child inherits the write end. It writes a byte only
  // when told its round number, and exit codes 20 and 21 tell a wrong round from a failed write.
  pid_t writer = Spawn([&] {
    for (int round = 0; round < 2; ++round) {
      if (go.Get() != round) return 20;
      if (::write(fds[1], "x", 1) != 1) return 21;
    }
    return 0;
  });
  pf::SigEvent ev = pf::PulseEvent(coid_, 10, 21, fds[0]);
  const int in = pf::kNotifyCondInput;
  // A result of 0 means no input is there yet and the event is now armed, so the byte must not be
  // written before this.
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPollArm, in, &ev), 0);
  go.Put(0);
  int code = 0;
  int32_t value = 0;
  ASSERT_TRUE(NextPulse(5000, &code, &value));
  EXPECT_EQ(code, 21);
  EXPECT_EQ(value, fds[0]);
  ExpectQuiet();  // one pulse per arming

  // With input there, arming reports it and arms nothing; polling disarms.
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPollArm, in, &ev), in);
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPoll, in, nullptr), in);
  char c;
  // Takes the byte out, or the next arming would report input again and arm nothing.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPollArm, in, &ev), 0);
  // The poll finds no input but drops the arming made just above, so the second byte brings no
  // pulse.
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPoll, in, nullptr), 0);
  go.Put(1);
  ExpectQuiet();
  EXPECT_EQ(WaitExit(writer), 0);
  // The writer has exited, so its byte is in the pipe and a poll still reports it although no
  // pulse came.
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPoll, in, nullptr), in);

  EXPECT_EQ(pf::ionotify(fds[0], 7, in, &ev), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(pf::ionotify(fds[0], pf::kNotifyActionPoll, in, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
