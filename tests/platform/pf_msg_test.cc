// Channels, connections, messages and pulses between real processes.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "tests/platform/pf_test_util.h"

namespace {

using pftest::Channel32;
using pftest::Peer;
using pftest::Spawn;
using pftest::StartServer;
using pftest::WaitExit;

class MsgTest : public pftest::NodeDirTest {};

// Keeps this process on the first CPU of `all`.
bool PinToFirstOf(const cpu_set_t &all) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

int64_t MonoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Answers count messages with their own bytes and the received length as status.
int EchoServer(int chid, int count) {
  std::vector<uint8_t> buf((2 << 20) + 64);
  for (int i = 0; i < count; ++i) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), &info);
    if (rcvid <= 0) return 10;
    if (info.msglen != info.srcmsglen) return 11;
    if (pf::MsgReply(rcvid, info.msglen, buf.data(), info.msglen) != 0) return 12;
  }
  return 0;
}

TEST_F(MsgTest, EverySizeArrivesWholeBothWays) {
  const std::vector<size_t> sizes = {0,     1,      34,     2022,    65423,        65496,
                                     65497, 131072, 200000, 1 << 20, (1 << 20) + 7};
  Peer s = StartServer([&](int chid) { return EchoServer(chid, static_cast<int>(sizes.size())); });
  ASSERT_GT(s.chid, 0);
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  ASSERT_GE(coid, static_cast<int>(pf::kSideChannel));
  for (size_t size : sizes) {
    std::vector<uint8_t> data(size), reply(size + 16, 0xEE);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + size);
    EXPECT_EQ(pf::MsgSend(coid, data.data(), size, reply.data(), size + 16),
              static_cast<long>(size));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reply.begin())) << size;
    EXPECT_EQ(reply[size], 0xEE) << "reply longer than the message for " << size;
  }
  EXPECT_EQ(WaitExit(s.pid), 0);
  EXPECT_EQ(pf::ConnectDetach(coid), 0);
}

TEST_F(MsgTest, LongMessageAndLongReplyAreCut) {
  Peer s = StartServer([](int chid) {
    uint8_t buf[10];
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf, sizeof buf, &info);
    if (rcvid <= 0 || info.msglen != 10 || info.srcmsglen != 100) return 10;
    if (buf[9] != 9) return 11;
    uint8_t reply[50];
    for (int i = 0; i < 50; ++i) reply[i] = static_cast<uint8_t>(100 + i);
    return pf::MsgReply(rcvid, 7, reply, sizeof reply) == 0 ? 0 : 12;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  uint8_t msg[100], reply[64];
  for (int i = 0; i < 100; ++i) msg[i] = static_cast<uint8_t>(i);
  memset(reply, 0xEE, sizeof reply);
  EXPECT_EQ(pf::MsgSend(coid, msg, sizeof msg, reply, 20), 7);
  EXPECT_EQ(reply[0], 100);
  EXPECT_EQ(reply[19], 119);
  EXPECT_EQ(reply[20], 0xEE);
  EXPECT_EQ(WaitExit(s.pid), 0);
}

// The server takes two senders' messages before it answers either, answers them in the
// other order, and learns each sender's process id from the kernel, not from its words.
TEST_F(MsgTest, ServerTakesOtherMessagesBeforeReplyingAndKnowsEachSender) {
  Peer s = StartServer([](int chid) {
    int32_t told[2];
    int rcvid[2];
    pf::MsgInfo info[2];
    for (int i = 0; i < 2; ++i) {
      rcvid[i] = pf::MsgReceive(chid, &told[i], sizeof told[i], &info[i]);
      if (rcvid[i] <= 0 || info[i].nd != 0 || info[i].chid != chid) return 10;
    }
    for (int i = 1; i >= 0; --i) {
      int32_t pid = info[i].pid;
      if (pf::MsgReply(rcvid[i], told[i], &pid, sizeof pid) != 0) return 11;
    }
    return 0;
  });
  std::vector<pid_t> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Spawn([&] {
      int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
      int32_t claim = 4711;  // a sender that claims another identity
      int32_t seen = 0;
      long status = pf::MsgSend(coid, &claim, sizeof claim, &seen, sizeof seen);
      return status == 4711 && seen == getpid() ? 0 : 20;
    }));
  }
  for (pid_t c : clients) EXPECT_EQ(WaitExit(c), 0);
  EXPECT_EQ(WaitExit(s.pid), 0);
}

TEST_F(MsgTest, ReceiveIdAnswersOnceAndStaleIdsFail) {
  Peer s = StartServer([](int chid) {
    char buf[8];
    int first = pf::MsgReceive(chid, buf, sizeof buf, nullptr);
    if (first <= 0 || pf::MsgReply(first, 1, nullptr, 0) != 0) return 10;
    if (pf::MsgReply(first, 1, nullptr, 0) != -1 || errno != ESRCH) return 11;
    if (pf::MsgError(first, EIO) != -1 || errno != ESRCH) return 12;
    int second = pf::MsgReceive(chid, buf, sizeof buf, nullptr);
    if (second <= 0 || second == first) return 13;
    const int stale[] = {first, second + (1 << 12), second ^ 1, 0, -5};
    for (int id : stale) {
      if (pf::MsgReply(id, 1, nullptr, 0) != -1 || errno != ESRCH) return 14;
    }
    return pf::MsgError(second, ENOSYS) == 0 ? 0 : 15;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  EXPECT_EQ(pf::MsgSend(coid, "a", 1, nullptr, 0), 1);
  errno = 0;
  EXPECT_EQ(pf::MsgSend(coid, "b", 1, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(WaitExit(s.pid), 0);
}

TEST_F(MsgTest, ReplyToDeadSenderFailsAndServerGoesOn) {
  int chid = pf::ChannelCreate(0);
  ASSERT_GT(chid, 0);
  pid_t me = getpid();
  auto sender = [&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    char reply[4] = {};
    return pf::MsgSend(coid, "hi", 2, reply, sizeof reply) == 3 && reply[0] == 'o' ? 0 : 20;
  };
  pid_t doomed = Spawn(sender);
  char buf[8];
  pf::MsgInfo info;
  int rcvid = pf::MsgReceive(chid, buf, sizeof buf, &info);
  ASSERT_GT(rcvid, 0);
  EXPECT_EQ(info.pid, doomed);
  kill(doomed, SIGKILL);
  EXPECT_EQ(WaitExit(doomed), -1);
  EXPECT_EQ(pf::MsgReply(rcvid, 3, "ok", 3), -1);
  EXPECT_EQ(errno, ESRCH);
  pid_t next = Spawn(sender);
  rcvid = pf::MsgReceive(chid, buf, sizeof buf, &info);
  ASSERT_GT(rcvid, 0);
  EXPECT_EQ(info.pid, next);
  EXPECT_EQ(pf::MsgReply(rcvid, 3, "ok", 3), 0);
  EXPECT_EQ(WaitExit(next), 0);
  EXPECT_EQ(pf::ChannelDestroy(chid), 0);
}

TEST_F(MsgTest, MissingChannelsAndConnectionsFailAtOnce) {
  pid_t gone = Spawn([] { return 0; });
  ASSERT_EQ(WaitExit(gone), 0);
  struct Case {
    uint32_t nd;
    pid_t pid;
    int chid;
    int err;
  } cases[] = {
      {0, 0, 77, ESRCH},    // no such channel in this process
      {0, gone, 1, ESRCH},  // process ended
      {0, 0, 0, ESRCH},     // no channel 0
      {3, 0, 1, ENOTSUP},   // another node
      {0, -4, 1, EINVAL},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(pf::ConnectAttach(c.nd, c.pid, c.chid, pf::kSideChannel, 0), -1) << c.chid;
    EXPECT_EQ(errno, c.err) << c.chid;
  }
  EXPECT_EQ(pf::MsgSend(0x40001234, "x", 1, nullptr, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pf::MsgSendPulse(0x40001234, 10, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pf::ConnectDetach(0x40001234), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pf::ChannelDestroy(99), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pf::MsgReceive(99, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ESRCH);

  // A connection whose channel went away.
  int chid = pf::ChannelCreate(0);
  int coid = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  ASSERT_GE(coid, 0);
  ASSERT_EQ(pf::ChannelDestroy(chid), 0);
  EXPECT_EQ(pf::MsgSend(coid, "x", 1, nullptr, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A server that ends, or destroys its channel, while a sender waits for the reply.
TEST_F(MsgTest, ServerGoneWhileSenderWaitsGivesEsrch) {
  for (bool destroy : {false, true}) {
    Peer s = StartServer([destroy](int chid) {
      char buf[8];
      if (pf::MsgReceive(chid, buf, sizeof buf, nullptr) <= 0) return 10;
      if (destroy && pf::ChannelDestroy(chid) != 0) return 11;
      if (destroy) pause();  // stays alive: only the channel is gone
      return 0;
    });
    int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
    errno = 0;
    EXPECT_EQ(pf::MsgSend(coid, "x", 1, nullptr, 0), -1) << destroy;
    EXPECT_EQ(errno, ESRCH) << destroy;
    if (destroy) kill(s.pid, SIGKILL);
    WaitExit(s.pid);
  }
}

volatile sig_atomic_t Signals = 0;
void OnSignal(int) {
  Signals = Signals + 1;
}

// Sends SIGUSR1 to pid every few milliseconds until told to stop through stop.
void SignalUntilTold(pid_t pid, Channel32 &stop) {
  struct pollfd p = {stop.read_fd(), POLLIN, 0};
  do {
    kill(pid, SIGUSR1);
  } while (poll(&p, 1, 10) == 0);
  stop.Get();
}

TEST_F(MsgTest, SignalInterruptsReceiveButNotASendWhoseMessageWentOut) {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, nullptr);
  pid_t me = getpid();
  Channel32 stop;

  // MsgReceive with nothing coming.
  int chid = pf::ChannelCreate(0);
  pid_t signaller = Spawn([&] {
    SignalUntilTold(me, stop);
    return 0;
  });
  char buf[8];
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, EINTR);
  stop.Put(1);
  EXPECT_EQ(WaitExit(signaller), 0);

  // MsgSend whose server holds the reply while signals keep coming: once its message is out
  // the send waits on and takes the reply, and the server sees each message once.
  Signals = 0;
  Peer s = StartServer([&](int schid) {
    char b[8] = {};
    int first = pf::MsgReceive(schid, b, sizeof b, nullptr);
    if (first <= 0 || memcmp(b, "one", 3) != 0) return 10;
    SignalUntilTold(me, stop);
    if (pf::MsgReply(first, 1, "late", 4) != 0) return 11;
    int second = pf::MsgReceive(schid, b, sizeof b, nullptr);
    if (second <= 0 || memcmp(b, "two", 3) != 0) return 12;
    return pf::MsgReply(second, 2, "new", 3) == 0 ? 0 : 13;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  char reply[8] = {};
  pid_t stopper = Spawn([&] {
    usleep(100000);  // signals come meanwhile
    stop.Put(1);
    return 0;
  });
  EXPECT_EQ(pf::MsgSend(coid, "one", 3, reply, sizeof reply), 1);
  EXPECT_EQ(memcmp(reply, "late", 4), 0);
  EXPECT_GT(Signals, 0) << "the send was never interrupted";
  EXPECT_EQ(WaitExit(stopper), 0);
  EXPECT_EQ(pf::MsgSend(coid, "two", 3, reply, sizeof reply), 2);
  EXPECT_EQ(memcmp(reply, "new", 3), 0);
  EXPECT_EQ(WaitExit(s.pid), 0);
  signal(SIGUSR1, SIG_DFL);
}

// A forked child reaches the server over the connection ids it inherited, but on its own
// socket: the server sees the child's process id, and the parent's connection is untouched.
TEST_F(MsgTest, ForkedChildUsesItsOwnConnection) {
  Peer s = StartServer([](int chid) {
    for (int i = 0; i < 6; ++i) {
      pf::MsgInfo info;
      int rcvid = pf::MsgReceive(chid, nullptr, 0, &info);
      if (rcvid <= 0 || pf::MsgReply(rcvid, info.pid, nullptr, 0) != 0) return 10;
    }
    return 0;
  });
  for (unsigned index : {pf::kSideChannel, 0u}) {
    int coid = pf::ConnectAttach(0, s.pid, s.chid, index, 0);
    ASSERT_GE(coid, 0);
    EXPECT_EQ(pf::MsgSend(coid, nullptr, 0, nullptr, 0), getpid());
    pid_t child = Spawn([coid] { return pf::MsgSend(coid, nullptr, 0, nullptr, 0) == getpid(); });
    EXPECT_EQ(WaitExit(child), 1);
    EXPECT_EQ(pf::MsgSend(coid, nullptr, 0, nullptr, 0), getpid());
    EXPECT_EQ(pf::ConnectDetach(coid), 0);
  }
  EXPECT_EQ(WaitExit(s.pid), 0);
}

TEST_F(MsgTest, PulsesCarryCodeAndValueAndSender) {
  struct Case {
    int code;
    int value;
  } cases[] = {{1, 0}, {127, -1}, {-128, INT32_MAX}, {-3, 42}, {0, INT32_MIN}};
  int chid = pf::ChannelCreate(0);
  pid_t me = getpid();
  pid_t sender = Spawn([&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    if (pf::MsgSendPulse(coid, 10, 128, 0) != -1 || errno != EINVAL) return 20;
    for (const Case &c : cases) {
      if (pf::MsgSendPulse(coid, pf::getprio(0), c.code, c.value) != 0) return 21;
    }
    return 0;
  });
  for (const Case &c : cases) {
    uint8_t buf[32];
    memset(buf, 0x55, sizeof buf);
    pf::MsgInfo info;
    ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, &info), 0);
    EXPECT_EQ(pf::PulseCode(buf), c.code);
    EXPECT_EQ(pf::PulseValue(buf), c.value);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
    EXPECT_EQ(buf[pf::kPulseSize], 0x55) << "pulse record wider than 16 bytes";
    EXPECT_EQ(info.pid, sender);
  }
  EXPECT_EQ(WaitExit(sender), 0);
}

constexpr int kManyPulses = 100000;

// Receives kManyPulses pulses and checks that they come in the order they were sent.
// Returns the number of pulses that were out of order or wrong.
int ReceiveManyPulses(int chid) {
  int wrong = 0;
  uint64_t guard = 10ull * 1000000000;  // a lost pulse fails instead of hanging
  for (int i = 0; i < kManyPulses; ++i) {
    uint8_t buf[16];
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &guard, nullptr);
    if (pf::MsgReceive(chid, buf, sizeof buf, nullptr) != 0) return kManyPulses - i + wrong;
    if (pf::PulseValue(buf) != i || pf::PulseCode(buf) != i % 100) ++wrong;
  }
  return wrong;
}

// The sender sends all pulses without blocking while the receiver sleeps, and ends at once;
// the pulses still wait in its layer then and go out as the receiver takes them.
TEST_F(MsgTest, HundredThousandPulsesToSleepingReceiverAllArriveInOrder) {
  int chid = pf::ChannelCreate(0);
  pid_t me = getpid();
  pid_t sender = Spawn([&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    for (int i = 0; i < kManyPulses; ++i) {
      if (pf::MsgSendPulse(coid, 10, i % 100, i) != 0) return 20;
    }
    exit(0);  // the layer's exit handler sends what waits
  });
  sleep(1);
  EXPECT_EQ(ReceiveManyPulses(chid), 0);
  EXPECT_EQ(WaitExit(sender), 0);
  pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, nullptr, nullptr);
  uint8_t buf[16];
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1) << "more pulses than sent";
  EXPECT_EQ(errno, ETIMEDOUT);
}

// A message sent after many pulses on the same connection arrives after all of them.
TEST_F(MsgTest, MessageAfterPulsesArrivesBehindThem) {
  Peer s = StartServer([](int chid) {
    sleep(1);
    int wrong = ReceiveManyPulses(chid);
    int rcvid = pf::MsgReceive(chid, nullptr, 0, nullptr);
    return rcvid > 0 && pf::MsgReply(rcvid, wrong, nullptr, 0) == 0 ? 0 : 10;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  for (int i = 0; i < kManyPulses; ++i) ASSERT_EQ(pf::MsgSendPulse(coid, 10, i % 100, i), 0);
  EXPECT_EQ(pf::MsgSend(coid, nullptr, 0, nullptr, 0), 0) << "pulses lost or out of order";
  EXPECT_EQ(WaitExit(s.pid), 0);
}

TEST_F(MsgTest, SideChannelIdsTakeNoDescriptorNumber) {
  int chid = pf::ChannelCreate(0);
  int before = dup(0);
  ::close(before);
  int side = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  EXPECT_GE(side, static_cast<int>(pf::kSideChannel));
  int after = dup(0);
  ::close(after);
  EXPECT_EQ(after, before) << "a side-channel connection used a descriptor number";
  int plain = pf::ConnectAttach(0, 0, chid, 0, 0);
  EXPECT_EQ(plain, before) << "a plain connection takes the lowest free descriptor";
  EXPECT_EQ(pf::close(plain), 0) << "closing its descriptor detaches it";
  EXPECT_EQ(pf::MsgSend(plain, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pf::ConnectDetach(side), 0);
}

// A sender that floods the channel with pulses does not hold back another sender's message.
TEST_F(MsgTest, PulseFloodDoesNotStarveOtherSenders) {
  // The receiver works 20 us on each pulse, so the flooder's socket never runs dry.
  constexpr int kFlood = 100000;
  int chid = pf::ChannelCreate(0);
  pid_t me = getpid();
  Channel32 flooded;
  pid_t flooder = Spawn([&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    for (int i = 0; i < kFlood; ++i) pf::MsgSendPulse(coid, 10, 1, i);
    flooded.Put(1);
    exit(0);
    return 0;
  });
  ASSERT_EQ(flooded.Get(), 1);
  pid_t asker = Spawn([&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    return pf::MsgSend(coid, "q", 1, nullptr, 0) == 5 ? 0 : 20;
  });
  int pulses_before = 0;
  for (;;) {
    char buf[16];
    int rcvid = pf::MsgReceive(chid, buf, sizeof buf, nullptr);
    ASSERT_GE(rcvid, 0);
    if (rcvid > 0) {
      EXPECT_EQ(pf::MsgReply(rcvid, 5, nullptr, 0), 0);
      break;
    }
    ++pulses_before;
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do {
      clock_gettime(CLOCK_MONOTONIC, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000L + t.tv_nsec - t0.tv_nsec < 20000);
  }
  EXPECT_LT(pulses_before, kFlood / 5) << "the message waited behind the flood";
  EXPECT_EQ(WaitExit(asker), 0);
  kill(flooder, SIGKILL);
  WaitExit(flooder);
}

// Pulses still waiting in the sender's layer go out after their connection is detached.
TEST_F(MsgTest, DetachedConnectionStillDeliversItsWaitingPulses) {
  int chid = pf::ChannelCreate(0);
  pid_t me = getpid();
  constexpr int kCount = 5000;
  pid_t sender = Spawn([&] {
    for (unsigned index : {pf::kSideChannel, 0u}) {
      int coid = pf::ConnectAttach(0, me, chid, index, 0);
      for (int i = 0; i < kCount; ++i) pf::MsgSendPulse(coid, 10, index ? 1 : 2, i);
      if (pf::ConnectDetach(coid) != 0) return 20;
    }
    exit(0);
    return 0;
  });
  int next[3] = {0, 0, 0};
  uint64_t guard = 10ull * 1000000000;
  for (int i = 0; i < 2 * kCount; ++i) {
    uint8_t buf[16];
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &guard, nullptr);
    ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0) << i;
    int code = pf::PulseCode(buf);
    ASSERT_TRUE(code == 1 || code == 2);
    EXPECT_EQ(pf::PulseValue(buf), next[code]++);
  }
  EXPECT_EQ(WaitExit(sender), 0);
}

// A client waits for a quick reply awake and for a slow one asleep: replies that come at once,
// after the client stopped polling, and at once again all reach their own sends, whether the
// client may run on every CPU or on one only, and the caller's errno stays as it was.
TEST_F(MsgTest, QuickAndSlowRepliesInTurnEachReachTheirOwnSend) {
  const int delays_us[] = {0, 0, 3000, 0, 0, 0, 20000, 0, 150, 0, 5000, 5000, 0};
  constexpr int kTurns = 2;  // on every CPU, then on one
  const int count = static_cast<int>(sizeof delays_us / sizeof delays_us[0]);
  Peer s = StartServer([&](int chid) {
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int i = 0; i < count; ++i) {
        int n = -1;
        int rcvid = pf::MsgReceive(chid, &n, sizeof n, nullptr);
        if (rcvid <= 0 || n != i) return 10;
        usleep(static_cast<useconds_t>(delays_us[i]));
        if (pf::MsgReply(rcvid, i + 100, &n, sizeof n) != 0) return 11;
      }
    }
    return 0;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  ASSERT_GE(coid, static_cast<int>(pf::kSideChannel));
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (int turn = 0; turn < kTurns; ++turn) {
    if (turn == 1) {
      ASSERT_TRUE(PinToFirstOf(all));
    }
    for (int i = 0; i < count; ++i) {
      int reply = -1;
      errno = 77;
      EXPECT_EQ(pf::MsgSend(coid, &i, sizeof i, &reply, sizeof reply), i + 100) << i;
      EXPECT_EQ(reply, i);
      EXPECT_EQ(errno, 77) << i;
    }
  }
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(WaitExit(s.pid), 0);
  EXPECT_EQ(pf::ConnectDetach(coid), 0);
}

// A server whose messages come close together waits for the next one awake for a while:
// pulses that come at once, within and after that while and after a long pause all arrive in
// order, on every CPU and on one; a receive timeout shorter and longer than the while holds to
// its end; a signal still interrupts the receive; and a long wait after a quick stream sleeps.
TEST_F(MsgTest, ReceiveAfterAQuickStreamTakesEveryPulseAndKeepsTimeoutsAndSignals) {
  const int delays_us[] = {0, 0, 0, 0, 0, 0, 20, 0, 0, 300, 0, 0, 0, 30000, 0, 0, 40, 0, 0};
  const int count = static_cast<int>(sizeof delays_us / sizeof delays_us[0]);
  const pid_t me = getpid();
  const int chid = pf::ChannelCreate(0);
  ASSERT_GT(chid, 0);
  const int self = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  ASSERT_GE(self, static_cast<int>(pf::kSideChannel));
  uint8_t buf[64];
  // Takes a pulse of our own: a message that waited leaves the channel polling at its next wait.
  auto quick = [&] {
    ASSERT_EQ(pf::MsgSendPulse(self, 10, 3, -1), 0);
    ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0);
  };

  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (int turn = 0; turn < 2; ++turn) {  // on every CPU, then on one
    if (turn == 1) {
      ASSERT_TRUE(PinToFirstOf(all));
    }
    pid_t sender = Spawn([&] {
      const int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
      if (coid < 0) return 10;
      for (int i = 0; i < count; ++i) {
        if (delays_us[i] > 0) usleep(static_cast<useconds_t>(delays_us[i]));
        if (pf::MsgSendPulse(coid, 10, 4, i) != 0) return 11;
      }
      return 0;
    });
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0) << turn << " " << i;
      EXPECT_EQ(pf::PulseValue(buf), i) << turn;
    }
    EXPECT_EQ(WaitExit(sender), 0);
  }
  sched_setaffinity(0, sizeof all, &all);

  for (const uint64_t timeout_ns : {20000ull, 5000000ull}) {
    quick();
    const int64_t t0 = MonoNs();
    EXPECT_EQ(pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &timeout_ns, nullptr),
              0);
    EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(MonoNs() - t0, static_cast<int64_t>(timeout_ns));
  }

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART
  sigaction(SIGUSR1, &sa, nullptr);
  Channel32 stop;
  quick();
  pid_t signaller = Spawn([&] {
    SignalUntilTold(me, stop);
    return 0;
  });
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, EINTR);
  stop.Put(1);
  EXPECT_EQ(WaitExit(signaller), 0);
  signal(SIGUSR1, SIG_DFL);

  // A pulse 200 ms after a quick one: the receive polls for a short while only.
  quick();
  pid_t late = Spawn([&] {
    usleep(200000);
    const int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    return coid >= 0 && pf::MsgSendPulse(coid, 10, 4, 77) == 0 ? 0 : 10;
  });
  struct timespec c0, c1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  EXPECT_EQ(pf::PulseValue(buf), 77);
  const double cpu_ms = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 50.0) << "the receive kept polling while nothing came";
  EXPECT_EQ(WaitExit(late), 0);
  EXPECT_EQ(pf::ConnectDetach(self), 0);
  EXPECT_EQ(pf::ChannelDestroy(chid), 0);
}

TEST_F(MsgTest, ReceiveTimeoutFailsAtOnceWhenNothingWaits) {
  int chid = pf::ChannelCreate(0);
  int coid = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  uint8_t buf[16];
  EXPECT_EQ(pf::TimerTimeout(CLOCK_REALTIME, pf::kTimeoutReceive, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // Something waiting is taken, and the timeout is used up by that receive.
  ASSERT_EQ(pf::MsgSendPulse(coid, 10, 9, 1), 0);
  ASSERT_EQ(pf::MsgSendPulse(coid, 10, 9, 2), 0);
  EXPECT_EQ(pf::TimerTimeout(CLOCK_REALTIME, pf::kTimeoutReceive, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(pf::PulseValue(buf), 1);
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(pf::PulseValue(buf), 2);

  // A relative time limit, and flags it does not know.
  uint64_t ns = 20 * 1000000;
  EXPECT_EQ(pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &ns, nullptr), 0);
  EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(pf::TimerTimeout(CLOCK_REALTIME, 0x4, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
