/*
 * Checks how the outcome of a receive is sorted into kinds, first by giving IP_ProcessMessage a
 * made-up result, errno and buffer, then with real pulses, messages, pipe input and queue traffic.
 * A result of -1 is judged by errno, 0 is a pulse whose code lies in the buffer, and a positive
 * one is a message judged by its first word. The kind is returned, and IP_MsgInfo keeps it with
 * the detail that a reply later needs. The GUI filter and the descriptor set belong to the whole
 * process, so a test that changes them must undo it.
 */
#include "ipc/ip_recv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_pulse.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "tests/ipc/msg_ptr.h"
#include "tests/ipc/node_fixture.h"

namespace {

using ql_test::MsgPtr;

// ---- Classification of a receive the caller made itself ----

class ProcessMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    IP_TaskZero(&task_);
    memset(buffer_, 0, sizeof buffer_);
  }
  // A filter left in place would go on claiming the messages of later tests.
  void TearDown() override { IP_SetGUIHandler(nullptr, nullptr); }
  // Clears info_ so that values from an earlier case cannot satisfy a check, and sets errno
  // directly before the call, because a result of -1 is told apart by errno alone.
  int Classify(int rcvid, int error = 0) {
    info_ = IP_MsgInfo{};
    errno = error;
    return IP_ProcessMessage(&task_, rcvid, buffer_, sizeof buffer_, &info_);
  }
  void Words(uint16_t first, uint16_t second) {
    IP_PutLE16(buffer_, first);
    IP_PutLE16(buffer_ + 2, second);
  }

  IP_Task task_;
  char buffer_[64];
  IP_MsgInfo info_{};
};

TEST_F(ProcessMessageTest, MessagesByTheirFirstWord) {
  // The second word counts as a type only behind a known magic: 0x1234 followed by 11 is foreign
  // and reports type 0. The detail is the receive id in both kinds, so a foreign message can be
  // answered too.
  struct Case {
    uint16_t magic, type;
    int kind;
    uint16_t msg_type;
  } cases[] = {
      {IP_MSG_MAGIC, 11, IP_KIND_MESSAGE, 11},
      {IP_RECV_MAGIC_PRESET, IP_RECV_TYPE_PRESET, IP_KIND_MESSAGE, IP_RECV_TYPE_PRESET},
      {0x1234, 11, IP_KIND_FOREIGN, 0},
      {0x0117, 11, IP_KIND_FOREIGN, 0},  // the magic's bytes the other way round
  };
  for (const Case &c : cases) {
    Words(c.magic, c.type);
    EXPECT_EQ(Classify(42), c.kind) << std::hex << c.magic;
    EXPECT_EQ(info_.kind, c.kind);
    EXPECT_EQ(info_.detail, 42);
    EXPECT_EQ(info_.msg_type, c.msg_type);
  }
}

TEST_F(ProcessMessageTest, MessageIsTerminatedAtReceivedLength) {
  memset(buffer_, 'x', sizeof buffer_);
  Words(IP_MSG_MAGIC, IP_MSG_RAW);
  info_ = IP_MsgInfo{};
  // The platform reports 30 bytes, while the buffer around them is full of 'x' and holds no
  // terminator of its own.
  info_.platform_info.msglen = 30;
  ASSERT_EQ(IP_ProcessMessage(&task_, 7, buffer_, sizeof buffer_, &info_), IP_KIND_MESSAGE);
  EXPECT_EQ(info_.received, 30);
  EXPECT_EQ(buffer_[30], '\0');
  // 30 received bytes less the 22 of the header leave 8; without the terminator strlen would run
  // on through the other x's.
  EXPECT_EQ(strlen(buffer_ + IP_MSG_HEADER_SIZE), 8u);
  // A message that filled the whole buffer is not terminated past its end.
  info_.platform_info.msglen = sizeof buffer_;
  // Overwrites the terminator that the first pass put at index 30. With 64 bytes received, a
  // terminator would belong at index 64, one past the end, so the last byte has to stay 'y'.
  memset(buffer_ + 30, 'y', sizeof buffer_ - 30);
  Words(IP_MSG_MAGIC, IP_MSG_RAW);
  ASSERT_EQ(IP_ProcessMessage(&task_, 7, buffer_, sizeof buffer_, &info_), IP_KIND_MESSAGE);
  EXPECT_EQ(buffer_[sizeof buffer_ - 1], 'y');
}

TEST_F(ProcessMessageTest, Failures) {
  // Only IP_KIND_FAILED carries the error number in detail; an interrupt and a timeout have kinds
  // of their own and report 0.
  struct Case {
    int error, kind, detail;
  } cases[] = {
      {EINTR, IP_KIND_INTR, 0},
      {ETIMEDOUT, IP_KIND_NOTHING, 0},
      {EBADF, IP_KIND_FAILED, EBADF},
      {ESRCH, IP_KIND_FAILED, ESRCH},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Classify(-1, c.error), c.kind) << c.error;
    EXPECT_EQ(info_.detail, c.detail);
  }
}

TEST_F(ProcessMessageTest, OtherPulsesAreKind3WithSignedCode) {
  for (int code : {-5, -128, 0, 3, 127}) {
    // The code is a single signed byte: -5 is stored as 0xFB and must come back as -5, not as 251.
    buffer_[pf::kPulseCodeOffset] = static_cast<char>(code);
    // A code equal to IP_FDPulse would be taken for a descriptor notification, so it is left out.
    // Code 0 is checked in any case, even while IP_FDPulse is itself 0.
    if (code == 0 || code != IP_FDPulse) {
      EXPECT_EQ(Classify(0), IP_KIND_PULSE) << code;
      EXPECT_EQ(info_.detail, code);
      EXPECT_EQ(info_.msg_type, 0);
    }
  }
}

TEST_F(ProcessMessageTest, GuiFilterClaimsEverythingButFailures) {
  // Static, so that lambdas without captures can count in them and still be passed as plain
  // function pointers. They are set to 0 below because statics keep their values if the test is
  // repeated in the same process.
  static int filtered, handled;
  filtered = handled = 0;
  IP_SetGUIHandler(
      [](int, void *, int size) {
        filtered++;
        // 64 is the size of buffer_, so the filter claims the message only if it is told the full
        // buffer size.
        return size == 64 ? 1 : 0;
      },
      [](void *, int) {
        handled++;
        return 0;
      });
  Words(IP_MSG_MAGIC, 11);
  EXPECT_EQ(Classify(5), IP_KIND_GUI);
  EXPECT_EQ(info_.detail, 0);
  buffer_[pf::kPulseCodeOffset] = 9;
  EXPECT_EQ(Classify(0), IP_KIND_GUI);
  EXPECT_EQ(Classify(-1, EBADF), IP_KIND_FAILED);
  // Three calls but a count of two: the failed receive never reaches the filter, as there is no
  // message to look at.
  EXPECT_EQ(filtered, 2);
  EXPECT_EQ(handled, 2);
  // Without a handler the filter still claims.
  IP_SetGUIHandler([](int, void *, int) { return 1; }, nullptr);
  EXPECT_EQ(Classify(5), IP_KIND_GUI);
  IP_SetGUIHandler(nullptr, nullptr);
  Words(IP_MSG_MAGIC, 11);
  EXPECT_EQ(Classify(5), IP_KIND_MESSAGE);
}

TEST(IpFDHandler, RefusesDescriptorsOutsideTheSet) {
  // The set is a 32-bit mask, which makes 32 the first descriptor number without a bit. A refused
  // number must leave the mask as it was.
  const uint32_t before = IP_FDSet;
  for (int fd : {-1, 32, 1000}) {
    errno = 0;
    EXPECT_EQ(IP_AddFDHandler(fd), -1) << fd;
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(IP_HaveFDHandler(fd), 0);
  }
  EXPECT_EQ(IP_FDSet, before);
}

// ---- Receives over the platform layer in a node of their own ----

class ReceiveTest : public ql_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    msg_.reset(IP_MsgCreate(nullptr, 64, 0));
  }
  // A failed ASSERT leaves the test body early, so descriptors may still be registered here. They
  // are removed while the node is still up, as is the own task.
  void TearDown() override {
    for (int fd = 0; fd <= IP_FD_MAX; fd++) {
      if (IP_HaveFDHandler(fd)) IP_RemoveFDHandler(fd);
    }
    if (me_ != nullptr) IP_TaskDestroy(me_);
    NodeTest::TearDown();
  }
  // The own task; with a queue when the queue server runs.
  IP_Task *Me(const char *qname = nullptr) {
    // The record is held in me_, which Receive() uses and TearDown destroys, so a test should call
    // this once; a second call would lose the first record.
    me_ = IP_TaskCreateMe(0, "tester", nullptr, qname, 0);
    return me_;
  }
  int Receive() { return IP_Receive(me_, msg_.get(), &info_); }

  IP_Task *me_ = nullptr;
  MsgPtr msg_;
  IP_MsgInfo info_{};
};

TEST_F(ReceiveTest, NonblockingWithNothingWaitingTimesOut) {
  ASSERT_NE(Me(), nullptr);
  // An empty channel gives IP_KIND_FAILED with detail 11 here, not the IP_KIND_NOTHING that
  // ETIMEDOUT is sorted into.
  EXPECT_EQ(IP_ReceiveNonblock(me_, msg_.get(), &info_), IP_KIND_FAILED);
  EXPECT_EQ(info_.detail, 11);
  EXPECT_EQ(info_.msg_type, 0);
}

TEST_F(ReceiveTest, PulsesToOwnChannel) {
  ASSERT_NE(Me(), nullptr);
  ASSERT_EQ(IP_PulseTrigger(me_, 42), 0);
  EXPECT_EQ(Receive(), IP_KIND_PULSE);
  EXPECT_EQ(info_.detail, 42);
  EXPECT_EQ(info_.msg_type, 0);
  // A platform pulse with a negative code.
  ASSERT_EQ(pf::MsgSendPulse(IP_GetConnectionID(), pf::getprio(0), -5, 0), 0);
  EXPECT_EQ(Receive(), IP_KIND_PULSE);
  EXPECT_EQ(info_.detail, -5);
  EXPECT_EQ(IP_IsPulse(-5, 0, msg_->header), 1);
}

TEST_F(ReceiveTest, GuiFilterClaimsPulses) {
  ASSERT_NE(Me(), nullptr);
  IP_SetGUIHandler([](int, void *, int) { return 1; }, nullptr);
  ASSERT_EQ(IP_PulseTrigger(me_, 42), 0);
  EXPECT_EQ(Receive(), IP_KIND_GUI);
  EXPECT_EQ(info_.detail, 0);
  // Cleared by hand, because this fixture's TearDown sees only to descriptors and the own task.
  IP_SetGUIHandler(nullptr, nullptr);
}

TEST_F(ReceiveTest, InterruptedReceiveIsKind5) {
  ASSERT_NE(Me(), nullptr);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the blocked receive is interrupted
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  itimerval when{};
  // Fires once after 50 ms, since it_interval stays zero; the delay gives the receive time to
  // block.
  when.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &when, nullptr), 0);
  EXPECT_EQ(Receive(), IP_KIND_INTR);
  EXPECT_EQ(info_.detail, 0);
  sigaction(SIGALRM, &old, nullptr);
}

TEST_F(ReceiveTest, PipeInputIsDescriptorEvent) {
  ASSERT_NE(Me(), nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_LE(p[0], IP_FD_MAX);
  EXPECT_EQ(IP_AddFDHandler(p[0]), 0);  // no input yet
  EXPECT_NE(IP_HaveFDHandler(p[0]), 0);
  EXPECT_NE(IP_FDPulse, 0);
  // A pulse waits on the channel, yet input already there comes first.
  ASSERT_EQ(IP_PulseTrigger(me_, 43), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(Receive(), IP_KIND_FD);
  EXPECT_EQ(info_.detail, p[0]);
  char c;
  // The byte has to be read first: input still waiting would be reported again ahead of the pulse.
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(Receive(), IP_KIND_PULSE);
  EXPECT_EQ(info_.detail, 43);
  // Input that arrives while the receive waits.
  pid_t child = fork();
  if (child == 0) {
    // The delay lets the parent enter its receive, so the input arrives during the wait and not
    // before it.
    usleep(20000);
    // _exit ends the child without running the rest of the test or the exit handlers inherited
    // from the parent.
    _exit(write(p[1], "y", 1) == 1 ? 0 : 1);
  }
  EXPECT_EQ(Receive(), IP_KIND_FD);
  EXPECT_EQ(info_.detail, p[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(read(p[0], &c, 1), 1);
  IP_RemoveFDHandler(p[0]);
  EXPECT_EQ(IP_HaveFDHandler(p[0]), 0);
  close(p[0]);
  close(p[1]);
}

TEST_F(ReceiveTest, StaleDescriptorNotificationIsKind0) {
  ASSERT_NE(Me(), nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(IP_AddFDHandler(p[0]), 0);
  // A notification whose input has been consumed meanwhile.
  ASSERT_EQ(pf::MsgSendPulse(IP_GetConnectionID(), pf::getprio(0), IP_FDPulse, p[0]), 0);
  // Nothing was ever written to this pipe, so the receive looks at the descriptor, finds no input
  // and drops the pulse.
  EXPECT_EQ(Receive(), IP_KIND_NOTHING);
  EXPECT_EQ(info_.detail, 0);
  // One that names a descriptor nobody registered is not believed either.
  ASSERT_EQ(pf::MsgSendPulse(IP_GetConnectionID(), pf::getprio(0), IP_FDPulse, p[1]), 0);
  EXPECT_EQ(Receive(), IP_KIND_NOTHING);
  EXPECT_EQ(IP_HaveFDHandler(p[1]), 0);
  IP_RemoveFDHandler(p[0]);
  close(p[0]);
  close(p[1]);
}

TEST_F(ReceiveTest, RegistrationKeepsLastDescriptor) {
  ASSERT_NE(Me(), nullptr);
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  const int low = std::min(a[0], b[0]), high = std::max(a[0], b[0]);
  IP_AddFDHandler(low);
  IP_AddFDHandler(high);
  // IP_FDLast is one past the highest registered descriptor, and 0 when there is none. With 5 and
  // 7 registered it is 8, after removing 7 it is 6, and after removing 5 it is 0.
  EXPECT_EQ(IP_FDLast, high + 1);
  // Neither pipe has input, so no descriptor is selected; the -1 may be passed on to IP_UnselectFD
  // as it is.
  EXPECT_EQ(IP_SelectFD(), -1);
  IP_UnselectFD(-1);
  IP_RemoveFDHandler(high);
  EXPECT_EQ(IP_FDLast, low + 1);
  IP_RemoveFDHandler(low);
  EXPECT_EQ(IP_FDLast, 0);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST_F(ReceiveTest, QueueMessagesAreKind1AndEmptyQueueKind0) {
  // The server has to run before Me(), because creating the own task is what opens its queue.
  StartServer("brumel");
  ASSERT_NE(Me("q/tester"), nullptr);
  ASSERT_GE(me_->queue, 0);
  ASSERT_NE(me_->pulse_code, 0);
  // The copy keeps the queue name but not the descriptor, so the first send through it opens the
  // same queue for writing.
  IP_Task *writer = IP_TaskCopy(me_);
  MsgPtr out(IP_MsgCreate(nullptr, 64, 0));
  for (const char *text : {"first", "second"}) {
    ASSERT_EQ(IP_MsgBrevan(out.get(), text, static_cast<int>(strlen(text)) + 1, 8, 0), 0);
    ASSERT_EQ(IP_TaskSendAsync(me_, writer, out.get(), 0), 0);
  }
  for (const char *text : {"first", "second"}) {
    ASSERT_EQ(Receive(), IP_KIND_QUEUE);
    // A queue message has no receive id; detail holds the pulse code that announced it.
    EXPECT_EQ(info_.detail, me_->pulse_code);
    EXPECT_EQ(info_.msg_type, 8);
    EXPECT_STREQ(IP_MsgData(msg_.get()), text);
    // For "first" that is 22 + 5 + 1 = 28 bytes, and for "second" 29.
    EXPECT_EQ(info_.received, IP_MSG_HEADER_SIZE + static_cast<int>(strlen(text)) + 1);
    EXPECT_EQ(IP_HeaderSenderPid(msg_->header), getpid());
  }
  // An arrival pulse that finds the queue empty.
  ASSERT_EQ(IP_PulseTrigger(me_, me_->pulse_code), 0);
  EXPECT_EQ(Receive(), IP_KIND_NOTHING);
  // Unlike a stale descriptor notification, which reports 0, this one still tells whose pulse it
  // was.
  EXPECT_EQ(info_.detail, me_->pulse_code);
  IP_TaskDestroy(writer);
}

// Against the real queue server: whether it refuses the short read (the buffer grows) or cuts
// the message, no cut message is ever handed over as kind 1.
TEST_F(ReceiveTest, QueueMessageLongerThanBufferIsNeverHandedOverCut) {
  StartServer("brumel");
  ASSERT_NE(Me("q/tester"), nullptr);
  IP_Task *writer = IP_TaskCopy(me_);
  // With its terminator the text takes 201 bytes, far more than the 64 that msg_ was made with,
  // while the sending message has room for 256.
  std::string big(200, 'b');
  MsgPtr out(IP_MsgCreate(nullptr, 256, 0));
  ASSERT_EQ(IP_MsgBrevan(out.get(), big.c_str(), 201, 8, 0), 0);
  ASSERT_EQ(IP_TaskSendAsync(me_, writer, out.get(), 0), 0);
  const int kind = Receive();
  if (kind == IP_KIND_QUEUE) {
    EXPECT_EQ(info_.received, IP_MSG_HEADER_SIZE + 201);
    EXPECT_EQ(std::string(IP_MsgData(msg_.get())), big);
  } else {
    EXPECT_EQ(kind, IP_KIND_NOTHING);
    EXPECT_EQ(info_.detail, EMSGSIZE);
  }
  IP_TaskDestroy(writer);
}

TEST_F(ReceiveTest, SynchronousAndForeignMessagesFromPeer) {
  StartServers();
  IP_Task *me = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
  ASSERT_NE(me, nullptr);
  // Stored so that TearDown destroys the record; this test makes it through IP_ZorvekInit, which
  // lets the peer find "tester" by name.
  me_ = me;
  // The empty raw message overwrites nothing, so the magic and type preset in the buffer before
  // the receive are what gets classified, and the header length reads 0.
  struct Case {
    std::vector<std::string> args;
    int kind;
    uint16_t msg_type;
    std::string text;
  } cases[] = {
      {{"send", "tester", "11", "hello"}, IP_KIND_MESSAGE, 11, "hello"},
      {{"raw", "tester", "plain bytes"}, IP_KIND_FOREIGN, 0, ""},
      {{"raw", "tester", ""}, IP_KIND_MESSAGE, IP_RECV_TYPE_PRESET, ""},
  };
  for (const Case &c : cases) {
    ql_test::Child peer = Start(PeerPath(), c.args);
    ASSERT_EQ(ReceiveWithin(me_, msg_.get(), &info_), c.kind) << c.args[0];
    EXPECT_EQ(info_.msg_type, c.msg_type);
    EXPECT_GT(info_.detail, 0);
    if (c.kind == IP_KIND_MESSAGE && !c.text.empty()) {
      EXPECT_STREQ(IP_MsgData(msg_.get()), c.text.c_str());
      EXPECT_EQ(IP_HeaderSenderPid(msg_->header), peer.pid);
    }
    if (c.args[2].empty()) {
      EXPECT_EQ(IP_HeaderLength(msg_->header), 0u);
    }
    // The peer stays blocked in its send until it is answered, so the reply must come before
    // Wait().
    EXPECT_EQ(IP_MsgInfoReplyRaw(&info_, "ok", 3), 0);
    Wait(peer);
  }
}

}  // namespace
