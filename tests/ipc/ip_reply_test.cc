/*
 * Checks the reply calls against a peer process that sends a message, waits for the answer and
 * prints what it got. Receive() comes first, because it fills info_ with the receive id that the
 * reply goes to; PeerSays() comes after the reply, since the peer prints and exits only once it is
 * answered. msg_ holds the received message and is then reused for the framed reply.
 */
#include "ipc/ip_reply.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "ipc/ip_msg.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "tests/ipc/msg_ptr.h"
#include "tests/ipc/node_fixture.h"

namespace {

using ql_test::MsgPtr;

class ReplyTest : public ql_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    StartServers();
    me_ = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
    ASSERT_NE(me_, nullptr);
    msg_.reset(IP_MsgCreate(nullptr, 64, 0));
  }
  void TearDown() override {
    if (me_ != nullptr) IP_TaskDestroy(me_);
    NodeTest::TearDown();
  }
  // Starts a peer with `args`, receives its message and returns the peer.
  ql_test::Child Receive(const std::vector<std::string> &args, int kind) {
    ql_test::Child peer = Start(PeerPath(), args);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(ReceiveWithin(me_, msg_.get(), &info_), kind);
    return peer;
  }
  std::string PeerSays(ql_test::Child &peer) {
    std::string text = ql_test::ReadUntil(peer.out, "\n");
    Wait(peer);
    return text;
  }

  IP_Task *me_ = nullptr;
  MsgPtr msg_;
  IP_MsgInfo info_{};
};

TEST_F(ReplyTest, FramedReplyOfLengthZeroSendsTheHeaderOnly) {
  ql_test::Child peer = Receive({"send", "tester", "11", "hi"}, IP_KIND_MESSAGE);
  // Length 0 copies no data, so passing the message's own header as the source does no harm; the
  // last argument is the status.
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), msg_->header, 0, 0, 4), 0);
  EXPECT_EQ(IP_MsgInfoReply(&info_, msg_.get()), 0);
  // The peer's buffer was covered by the 22 header bytes and its terminator.
  EXPECT_EQ(PeerSays(peer), "status=4 type=16503 covered=23 text=\n");
}

TEST_F(ReplyTest, FramedReplyCarriesDataAndStatus) {
  ql_test::Child peer = Receive({"send", "tester", "11", "hi"}, IP_KIND_MESSAGE);
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), "EOK", 4, 0, 0), 0);
  EXPECT_EQ(IP_Reply(info_.detail, msg_.get()), 0);
  // 22 header bytes, 4 of data with the terminator and 1 more terminator make 27.
  EXPECT_EQ(PeerSays(peer), "status=0 type=16503 covered=27 text=EOK\n");
}

TEST_F(ReplyTest, ForeignMessageGetsRawUnsupported) {
  ql_test::Child peer = Receive({"raw", "tester", "garbage"}, IP_KIND_FOREIGN);
  EXPECT_EQ(IP_MsgInfoReplyRaw(&info_, "Unsupported", 12), 0);
  EXPECT_EQ(PeerSays(peer), "reply=Unsupported\n");
}

TEST_F(ReplyTest, SecondReplyFails) {
  ql_test::Child peer = Receive({"raw", "tester", "once"}, IP_KIND_FOREIGN);
  EXPECT_EQ(IP_ReplyRaw(info_.detail, "one", 4), 0);
  errno = 0;
  // The first reply used up the receive id, so raw and framed replies to it both fail, and the
  // peer sees only "one".
  EXPECT_EQ(IP_ReplyRaw(info_.detail, "two", 4), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(IP_MsgInfoReply(&info_, msg_.get()), -1);
  EXPECT_EQ(PeerSays(peer), "reply=one\n");
}

TEST_F(ReplyTest, ReceivedLengthBeyondStorageIsCut) {
  ql_test::Child peer = Receive({"send", "tester", "11", "hi"}, IP_KIND_MESSAGE);
  // A header whose length field claims far more than the buffer holds.
  IP_PutLE32(msg_->header + IP_MSG_OFF_LENGTH, 0x7FFFFFFF);
  EXPECT_EQ(IP_MsgInfoReply(&info_, msg_.get()), 0);
  Wait(peer);
}

}  // namespace
