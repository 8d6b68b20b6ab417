/*
 * Checks sending from one task record to another: synchronous messages and pulses over the
 * connection in coid, and queue messages over the descriptor in queue. Records from IP_TaskCreate
 * and IP_TaskCopy are mere addresses with both fields at -1, and a send opens what it needs and
 * keeps it. Queue tests start "brumel" before making the reader, because making the reader opens
 * and creates the queue, and a writer can open only a queue that exists. Records pass through
 * Keep(), so TearDown destroys them while the node is still up.
 */
#include "ipc/ip_send.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ipc/ip_conn.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "tests/ipc/msg_ptr.h"
#include "tests/ipc/node_fixture.h"

namespace {

using ql_test::MsgPtr;

class SendTest : public ql_test::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    msg_.reset(IP_MsgCreate(nullptr, 64, 0));
  }
  void TearDown() override {
    for (IP_Task *t : made_) IP_TaskDestroy(t);
    NodeTest::TearDown();
  }
  // Takes over the record and returns it, so that a creating call can be wrapped in place. A test
  // must not destroy a kept record itself, or TearDown would free it a second time.
  IP_Task *Keep(IP_Task *t) {
    made_.push_back(t);
    return t;
  }
  IP_Task *Me(const char *qname = nullptr) {
    return Keep(IP_TaskCreateMe(0, "tester", nullptr, qname, 0));
  }
  // A peer registered as `name` that answers synchronous messages.
  IP_Task *Peer(const char *name) {
    ql_test::Child c = Start(PeerPath(), {"serve", name});
    // Waits until the peer reports that it is ready; a lookup made earlier might not find the name
    // yet.
    std::string said = ql_test::ReadUntil(c.err, "peer: ready");
    EXPECT_NE(said.find("ready"), std::string::npos) << said;
    peer_ = c;
    return Keep(IP_ZorvekLookupName(name));
  }

  MsgPtr msg_;
  ql_test::Child peer_;
  std::vector<IP_Task *> made_;
};

TEST_F(SendTest, UnreachableTargetLeavesMessageUntouched) {
  IP_Task *me = Me();
  ASSERT_NE(me, nullptr);
  // The process exists but is expected to have no channel 999, so connecting fails with ESRCH.
  IP_Task *nobody = Keep(IP_TaskCreate(0, getpid(), 999, "nobody", nullptr, nullptr, 0, 0));
  IP_HeaderSetSender(msg_->header, 5, 6, 7);
  ASSERT_EQ(IP_MsgRaw(msg_.get(), "x", 2), 0);
  // Set again so that 5, 6, 7 are in place whatever IP_MsgRaw did to the header. They must
  // survive, because a synchronous send that cannot connect does not stamp the sender.
  IP_HeaderSetSender(msg_->header, 5, 6, 7);
  errno = 0;
  EXPECT_EQ(IP_TaskSendSync(me, nobody, msg_.get(), msg_.get()), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(nobody->coid, -1);
  EXPECT_EQ(IP_HeaderSenderNd(msg_->header), 5);
  EXPECT_EQ(IP_HeaderSenderPid(msg_->header), 6);
  EXPECT_EQ(IP_HeaderSenderChid(msg_->header), 7);
  EXPECT_EQ(IP_TaskSendRaw(nobody, "x", 1, nullptr, 0), -1);
  EXPECT_EQ(IP_PulseTrigger(nobody, 3), -1);
}

TEST_F(SendTest, SyncSendToPeerGetsReplyInSameBuffer) {
  StartServers();
  IP_Task *me = Me();
  ASSERT_NE(me, nullptr);
  IP_Task *peer = Peer("peer1");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), "twelve byte", 12, 11, 0), 0);
  ASSERT_EQ(IP_TaskSendSync(me, peer, msg_.get(), msg_.get()), 0);  // reply status 1: still 0
  EXPECT_EQ(IP_HeaderStatus(msg_->header), 1);
  // The peer echoes the length it received: 22 header bytes and 12 of data make 34.
  EXPECT_STREQ(IP_MsgData(msg_.get()), "echo:34:twelve byte");
  EXPECT_NE(peer->coid, -1);
  EXPECT_EQ(peer->remote_nd, 0);
  // The connection is kept for the next send.
  const int coid = peer->coid;
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), "again", 6, 11, 0), 0);
  ASSERT_EQ(IP_TaskSendSync(me, peer, msg_.get(), msg_.get()), 0);
  EXPECT_EQ(peer->coid, coid);
  // Closing succeeds, but coid keeps its value and the next send goes out over the same
  // connection.
  EXPECT_EQ(IP_TaskCloseSync(peer), 0);
  EXPECT_EQ(peer->coid, coid);
  // "quit" makes the peer end, but it still answers first, so this send succeeds.
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), "quit", 5, 11, 0), 0);
  ASSERT_EQ(IP_TaskSendSync(me, peer, msg_.get(), msg_.get()), 0);
  EXPECT_EQ(Wait(peer_), 0);
  // The peer is gone: the send fails, the connection stays.
  EXPECT_EQ(IP_TaskSendSync(me, peer, msg_.get(), msg_.get()), -1);
  EXPECT_EQ(peer->coid, coid);
}

TEST_F(SendTest, ReplyLongerThanBufferIsCutAndTerminated) {
  StartServers();
  IP_Task *me = Me();
  ASSERT_NE(me, nullptr);
  IP_Task *peer = Peer("peer1");
  ASSERT_NE(peer, nullptr);
  std::string text(60, 't');
  ASSERT_EQ(IP_MsgRaw(msg_.get(), text.c_str(), 61), 0);
  // 22 + 61 bytes go out, so the full answer would be "echo:83:" and sixty t's. The reply has room
  // for 16: the 8 characters of "echo:83:" and 8 t's, with the terminator behind those 16.
  MsgPtr reply(IP_MsgCreate(nullptr, 16, 0));
  ASSERT_EQ(IP_TaskSendSync(me, peer, msg_.get(), reply.get()), 0);
  EXPECT_EQ(strlen(IP_MsgData(reply.get())), 16u);
  EXPECT_EQ(std::string(IP_MsgData(reply.get())), "echo:83:tttttttt");
}

TEST_F(SendTest, MessageClaimingMoreThanItsStorageIsRefused) {
  IP_Task *me = Me();
  ASSERT_NE(me, nullptr);
  IP_Task *self = Keep(IP_TaskCopy(me));
  ASSERT_EQ(IP_MsgRaw(msg_.get(), "x", 2), 0);
  // The length field now claims 100000 bytes where the message was made for 64; the send refuses
  // it instead of reading past the storage.
  IP_PutLE32(msg_->header + IP_MSG_OFF_LENGTH, 100000);
  errno = 0;
  EXPECT_EQ(IP_TaskSendSync(me, self, msg_.get(), msg_.get()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SendTest, AsyncWithoutQueueNameStampsAndFails) {
  IP_Task *me = Me();
  ASSERT_NE(me, nullptr);
  IP_Task *target = Keep(IP_TaskCreate(0, 4711, 3, "t", nullptr, nullptr, 0, 0));
  ASSERT_EQ(IP_MsgRaw(msg_.get(), "x", 2), 0);
  IP_HeaderSetSender(msg_->header, 5, 6, 7);
  errno = 0;
  // Unlike the synchronous send to an unreachable target, this one writes the sender into the
  // header before it finds that there is no queue name, so 5, 6, 7 are gone although the call
  // fails.
  EXPECT_EQ(IP_TaskSendAsync(me, target, msg_.get(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(IP_HeaderSenderNd(msg_->header), 0);
  EXPECT_EQ(IP_HeaderSenderPid(msg_->header), me->pid);
  EXPECT_EQ(IP_HeaderSenderChid(msg_->header), me->chid);
}

TEST_F(SendTest, InitAsyncWithoutNameChangesNothing) {
  IP_Task *t = Keep(IP_TaskCreate(0, 1, 1, "t", nullptr, nullptr, 0, 0));
  // A marker value: a refused call must return before it touches the flags.
  t->async_flags = 0x1234;
  errno = 0;
  EXPECT_EQ(IP_TaskInitAsync(t, nullptr, 100), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(t->async_flags, 0x1234);
  EXPECT_EQ(t->queue, -1);
  errno = 0;
  EXPECT_EQ(IP_TaskInitAsyncWrites(t), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(IP_TaskWaitAsync(t, 2), -1);
}

TEST_F(SendTest, QueueServerAbsentClearsAsync) {
  IP_Task *me = Me("q/tester");
  ASSERT_NE(me, nullptr);
  // The own task is made even though its queue cannot be opened. IP_TASK_QREAD records the
  // intended direction, and the absent IP_TASK_ASYNC shows that the open failed.
  EXPECT_EQ(me->queue, -1);
  EXPECT_EQ(me->async_flags, IP_TASK_QREAD);
  IP_Task *other = Keep(IP_TaskCreate(0, 1, 1, "o", nullptr, "q/o", 0, 0));
  EXPECT_EQ(IP_TaskInitAsyncWrites(other), -1);
  EXPECT_EQ(other->async_flags, IP_TASK_QWRITE);
  EXPECT_EQ(IP_TaskSendAsync(me, other, msg_.get(), 0), -1);
}

TEST_F(SendTest, OwnQueueOpenCloseAndReopen) {
  StartServer("brumel");
  IP_Task *me = Me("q/tester");
  ASSERT_NE(me, nullptr);
  ASSERT_GE(me->queue, 0);
  EXPECT_EQ(me->async_flags, IP_TASK_ASYNC | IP_TASK_QREAD);
  // A requested size of 0 becomes the default.
  EXPECT_EQ(me->queue_size, IP_TASK_DEFAULT_QUEUE_SIZE);
  const int code = me->pulse_code;
  EXPECT_GT(code, 0);
  // A second open closes the first queue and keeps the pulse code.
  ASSERT_GE(IP_TaskInitAsync(me, nullptr, 10), 0);
  EXPECT_EQ(me->pulse_code, code);
  // A writer opens the queue the reader made (write-only needs it to exist).
  IP_Task *writer = Keep(IP_TaskCopy(me));
  ASSERT_GE(IP_TaskInitAsyncWrites(writer), 0);
  EXPECT_EQ(writer->async_flags, IP_TASK_ASYNC | IP_TASK_QWRITE);
  const int wq = writer->queue;
  EXPECT_EQ(IP_TaskInitAsyncWrites(writer), wq);  // already open: the same one
  EXPECT_EQ(IP_TaskWaitAsync(writer, 1), 0);      // a pulse when room appears

  EXPECT_EQ(IP_TaskCloseAsync(me), 0);
  EXPECT_EQ(me->queue, -1);
  EXPECT_EQ(me->pulse_code, 0);
  // Closing leaves the flags as they were, so they do not tell whether a queue is open; queue
  // being -1 does.
  EXPECT_EQ(me->async_flags, IP_TASK_ASYNC | IP_TASK_QREAD);
  // A second close finds nothing open and still returns 0.
  EXPECT_EQ(IP_TaskCloseAsync(me), 0);
  EXPECT_EQ(me->queue, -1);
}

TEST_F(SendTest, WriteOnlyOpenOfMissingQueueFails) {
  StartServer("brumel");
  IP_Task *t = Keep(IP_TaskCreate(0, 1, 1, "t", nullptr, "q/missing", 0, 0));
  errno = 0;
  // The server is running, so the failure is about the queue itself: an open for writing does not
  // create one.
  EXPECT_EQ(IP_TaskInitAsyncWrites(t), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(t->async_flags, IP_TASK_QWRITE);
}

TEST_F(SendTest, SetQnameReopensInSameMode) {
  StartServer("brumel");
  IP_Task *me = Me("q/one");
  ASSERT_NE(me, nullptr);
  ASSERT_GE(me->queue, 0);
  IP_Task *reader2 = Keep(IP_TaskCreateMe(0, "second", nullptr, "q/two", 0));
  ASSERT_NE(reader2, nullptr);
  ASSERT_GE(reader2->queue, 0);
  // A writer of q/one moves to q/two: the old queue is closed, the new one opened for writing.
  IP_Task *writer = Keep(IP_TaskCopy(me));
  ASSERT_GE(IP_TaskInitAsyncWrites(writer), 0);
  // The direction flag in the record decides how the new queue is opened, so a writer stays a
  // writer.
  ASSERT_EQ(IP_TaskSetQname(writer, "q/two"), 0);
  EXPECT_GE(writer->queue, 0);
  EXPECT_EQ(writer->async_flags, IP_TASK_ASYNC | IP_TASK_QWRITE);
  ASSERT_EQ(IP_MsgBrevan(msg_.get(), "to two", 7, 8, 0), 0);
  ASSERT_EQ(IP_TaskSendAsync(me, writer, msg_.get(), 0), 0);
  MsgPtr in(IP_MsgCreate(nullptr, 64, 0));
  // Read straight from the reader's descriptor, with one byte of the message's storage held back.
  EXPECT_GT(IP_QueueRead(reader2->queue, in->header, in->size - 1), 0);
  EXPECT_STREQ(IP_MsgData(in.get()), "to two");
  // The reader reopens under its own name text with the size it was made with.
  ASSERT_EQ(IP_TaskSetQname(me, me->qname), 0);
  EXPECT_STREQ(me->qname, "q/one");
  EXPECT_GE(me->queue, 0);
  EXPECT_EQ(me->queue_size, IP_TASK_DEFAULT_QUEUE_SIZE);
  // Null closes the queue and forgets the name; destroying afterwards frees nothing twice.
  ASSERT_EQ(IP_TaskSetQname(me, nullptr), 0);
  EXPECT_EQ(me->qname, nullptr);
  EXPECT_EQ(me->queue, -1);
  // Forgetting the name clears the flags as well, which IP_TaskCloseAsync does not do.
  EXPECT_EQ(me->async_flags, 0);
}

TEST_F(SendTest, PulseToPeer) {
  StartServers();
  IP_Task *me = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
  ASSERT_NE(me, nullptr);
  Keep(me);
  bool ok = false;
  // A pulse needs no answer, so the peer can run to its end first; the pulse waits on the channel
  // until the receive below.
  std::string out = RunPeer({"pulse", "tester", "17"}, &ok);
  EXPECT_TRUE(ok) << out;
  IP_MsgInfo info{};
  EXPECT_EQ(ReceiveWithin(me, msg_.get(), &info), IP_KIND_PULSE);
  EXPECT_EQ(info.detail, 17);
}

TEST_F(SendTest, AsyncFromPeerIsReadAsKind1) {
  StartServers();
  IP_Task *me = IP_ZorvekInit("tester", nullptr, "q/tester", 0, 0);
  ASSERT_NE(me, nullptr);
  Keep(me);
  bool ok = false;
  // The queue holds the three messages after the peer has gone, and they come out in the order
  // written: report0, report1, report2.
  std::string out = RunPeer({"async", "tester", "8", "report", "3"}, &ok);
  ASSERT_TRUE(ok) << out;
  for (int i = 0; i < 3; i++) {
    IP_MsgInfo info{};
    ASSERT_EQ(ReceiveWithin(me, msg_.get(), &info), IP_KIND_QUEUE);
    EXPECT_EQ(info.msg_type, 8);
    EXPECT_EQ(std::string(IP_MsgData(msg_.get())), "report" + std::to_string(i));
    // The header carries the process id of the peer and not that of the reader.
    EXPECT_NE(IP_HeaderSenderPid(msg_->header), getpid());
  }
}

TEST_F(SendTest, FullQueueRefusesWrite) {
  StartServer("brumel");
  IP_Task *me = Keep(IP_TaskCreateMe(0, "tester", nullptr, "q/tester", 2));
  ASSERT_NE(me, nullptr);
  ASSERT_GE(me->queue, 0);
  EXPECT_EQ(me->queue_size, 2);
  IP_Task *writer = Keep(IP_TaskCopy(me));
  ASSERT_EQ(IP_MsgRaw(msg_.get(), "m", 2), 0);
  // The first send also opens the queue for writing. Nothing is read in between, so two messages
  // fill the queue of size 2 and the third is refused at once instead of blocking.
  EXPECT_EQ(IP_TaskSendAsync(me, writer, msg_.get(), 0), 0);
  EXPECT_EQ(IP_TaskSendAsync(me, writer, msg_.get(), 0), 0);
  errno = 0;
  EXPECT_EQ(IP_TaskSendAsync(me, writer, msg_.get(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
