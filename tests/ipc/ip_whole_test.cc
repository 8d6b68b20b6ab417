// Messages arrive whole or not at all, connections to servers that restart leak nothing, and
// a real server keeps serving while some clients stall it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "ipc/ip_queue.h"
#include "ipc/ip_recv.h"
#include "ipc/ip_reply.h"
#include "ipc/ip_send.h"
#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_internal.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "tests/ipc/msg_ptr.h"
#include "tests/ipc/node_fixture.h"

namespace {

using ql_test::MsgPtr;

int CountFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// A framed message of `length` data bytes, as a writer puts it into a queue.
std::string Framed(int length, char fill) {
  MsgPtr m(IP_MsgCreate(nullptr, length + 1, 0));
  std::string data(static_cast<size_t>(length), fill);
  IP_MsgBrevan(m.get(), data.data(), length, 8, 0);
  return std::string(m->header, static_cast<size_t>(IP_MSG_HEADER_SIZE + length));
}

// How a queue server answers a read smaller than the message.
enum ShortRead { kRefuseAndKeep, kCut };

// A queue server of its own under /dev/brumel, holding `messages`: every open and devctl is
// accepted, the arrival event is delivered once per message, and a read smaller than the
// message is answered as `mode` says.
pid_t FakeQueueServer(std::deque<std::string> messages, ShortRead mode) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    char byte = 0;
    ::close(ready[1]);
    if (::read(ready[0], &byte, 1) != 1) pid = -1;
    ::close(ready[0]);
    return pid;
  }
  int chid = pf::ChannelCreate(0);
  if (chid < 0 || pf::PathAttach(chid, "/dev/brumel") != 0) _exit(2);
  if (::write(ready[1], "r", 1) != 1) _exit(3);
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), &info);
    if (rcvid <= 0) continue;
    if (info.io == pf::kIoRead) {
      if (messages.empty()) {
        pf::MsgError(rcvid, ENOMSG);
        continue;
      }
      const std::string &m = messages.front();
      const size_t wanted = static_cast<size_t>(info.io_nbytes);
      if (m.size() > wanted && mode == kRefuseAndKeep) {
        pf::MsgError(rcvid, EMSGSIZE);
        continue;
      }
      const size_t n = m.size() < wanted ? m.size() : wanted;
      pf::MsgReply(rcvid, static_cast<long>(n), m.data(), n);
      messages.pop_front();
      continue;
    }
    if (info.io == pf::kIoClose) continue;
    pf::MsgReply(rcvid, 0, nullptr, 0);
    if (info.io == pf::kIoDevctl && info.io_dcmd == IP_QUEUE_NOTIFY) {
      pf::SigEvent ev = pf::DecodeSigEvent(buf.data());
      for (size_t i = 0; i < messages.size(); ++i) pf::MsgDeliverEvent(rcvid, &ev);
    }
  }
}

class WholeTest : public ql_test::NodeTest {
 protected:
  void TearDown() override {
    if (me_ != nullptr) IP_TaskDestroy(me_);
    if (fake_ > 0) {
      kill(fake_, SIGKILL);
      waitpid(fake_, nullptr, 0);
    }
    NodeTest::TearDown();
  }
  IP_Task *me_ = nullptr;
  pid_t fake_ = -1;
};

// A queue message longer than the receive buffer: the buffer grows and the message arrives
// whole, or it is refused whole and the next one comes; never is a cut one kind 1.
TEST_F(WholeTest, QueueMessageArrivesWholeOrIsRefusedWhole) {
  struct Case {
    const char *what;
    ShortRead server;
    int length;  // data bytes of the long message
    int fixed;   // the reader's buffer cannot grow
    bool whole;  // it arrives whole (else refused)
  } cases[] = {
      {"refusing server, growing buffer", kRefuseAndKeep, 200, 0, true},
      {"refusing server, a long way to grow", kRefuseAndKeep, 100000, 0, true},
      {"refusing server, fixed buffer", kRefuseAndKeep, 200, 1, false},
      {"refusing server, the longest a queue stores", kRefuseAndKeep,
       IP_QUEUE_MESSAGE_MAX - IP_MSG_HEADER_SIZE, 0, true},
      {"cutting server", kCut, 200, 0, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string next = Framed(5, 'n');
    fake_ = FakeQueueServer({Framed(c.length, 'L'), next}, c.server);
    ASSERT_GT(fake_, 0);
    const std::string qname = "q/reader" + std::to_string(n++);
    me_ = IP_TaskCreateMe(0, "reader", nullptr, qname.c_str(), 0);
    ASSERT_NE(me_, nullptr);
    ASSERT_GE(me_->queue, 0) << c.what;
    MsgPtr msg(IP_MsgCreate(nullptr, 64, c.fixed));
    IP_MsgInfo info{};
    int kind = IP_Receive(me_, msg.get(), &info);
    if (c.whole) {
      EXPECT_EQ(kind, IP_KIND_QUEUE) << c.what;
      EXPECT_EQ(info.received, IP_MSG_HEADER_SIZE + c.length) << c.what;
      EXPECT_EQ(std::string(IP_MsgData(msg.get())), std::string(c.length, 'L')) << c.what;
    } else {
      EXPECT_EQ(kind, IP_KIND_NOTHING) << c.what;
      EXPECT_EQ(info.detail, EMSGSIZE) << c.what;
    }
    // The next message is not held up behind it.
    EXPECT_EQ(IP_Receive(me_, msg.get(), &info), IP_KIND_QUEUE) << c.what;
    EXPECT_STREQ(IP_MsgData(msg.get()), "nnnnn") << c.what;
    IP_TaskDestroy(me_);
    me_ = nullptr;
    kill(fake_, SIGKILL);
    waitpid(fake_, nullptr, 0);
    fake_ = -1;
  }
}

// A synchronous message longer than the receive buffer arrives whole into a buffer that can
// grow; one that cannot grow refuses it whole and its sender is told.
TEST_F(WholeTest, SynchronousMessageArrivesWholeOrItsSenderIsTold) {
  StartServers();
  me_ = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
  ASSERT_NE(me_, nullptr);
  const std::string text(5000, 't');
  struct Case {
    int fixed;
    int kind;
    bool sender_ok;
  } cases[] = {{0, IP_KIND_MESSAGE, true}, {1, IP_KIND_NOTHING, false}};
  for (const Case &c : cases) {
    MsgPtr msg(IP_MsgCreate(nullptr, 64, c.fixed));
    ql_test::Child peer = Start(PeerPath(), {"send", "tester", "11", text});
    IP_MsgInfo info{};
    ASSERT_EQ(ReceiveWithin(me_, msg.get(), &info), c.kind) << c.fixed;
    if (c.kind == IP_KIND_MESSAGE) {
      EXPECT_EQ(info.received, IP_MSG_HEADER_SIZE + 5001);
      EXPECT_EQ(std::string(IP_MsgData(msg.get())), text);
      EXPECT_EQ(IP_MsgInfoReplyRaw(&info, "ok", 3), 0);
    } else {
      EXPECT_EQ(info.detail, EMSGSIZE);
    }
    int status = Wait(peer);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.sender_ok) << c.fixed;
  }
}

// Every reattach after a restart of the server lets the old connection go.
TEST_F(WholeTest, ReattachAfterServerRestartsLeaksNoSocket) {
  StartServer("zorvek");
  me_ = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
  ASSERT_NE(me_, nullptr);
  auto start_peer = [&] {
    ql_test::Child c = Start(PeerPath(), {"serve", "restarting"});
    EXPECT_NE(ql_test::ReadUntil(c.err, "peer: ready").find("ready"), std::string::npos);
    return c;
  };
  ql_test::Child peer = start_peer();
  IP_Task *server = IP_ZorvekLookupName("restarting");
  ASSERT_NE(server, nullptr);
  MsgPtr msg(IP_MsgCreate(nullptr, 64, 0));
  ASSERT_EQ(IP_MsgLisp(msg.get(), 0, "hello"), 0);
  ASSERT_EQ(IP_TaskSendSync(me_, server, msg.get(), msg.get()), 0);
  int before = -1;
  for (int restart = 0; restart < 5; ++restart) {
    Stop(peer);
    peer = start_peer();
    ASSERT_EQ(IP_MsgLisp(msg.get(), 0, "hello"), 0);
    EXPECT_EQ(IP_TaskSendSync(me_, server, msg.get(), msg.get()), -1);
    ASSERT_EQ(IP_ZorvekReattach(server), 0);
    ASSERT_EQ(IP_MsgLisp(msg.get(), 0, "hello"), 0);
    ASSERT_EQ(IP_TaskSendSync(me_, server, msg.get(), msg.get()), 0);
    if (restart == 0) before = CountFds();
  }
  EXPECT_EQ(CountFds(), before);
  IP_TaskDestroy(server);
}

// Clients that send half a request or never read their replies do not hold up the name
// server: lookups of a well-behaved client are answered all the while.
TEST_F(WholeTest, NameServerServesEveryoneWhileClientsStallIt) {
  StartServer("zorvek");
  me_ = IP_ZorvekInit("tester", nullptr, nullptr, 0, 0);
  ASSERT_NE(me_, nullptr);
  namespace pi = pf::internal;
  std::string dir;
  ASSERT_TRUE(pi::CurrentNodeDir(&dir));
  auto frame = [](int fd, uint8_t kind, uint32_t seq, uint32_t total, const std::string &data) {
    pi::Frame f;
    f.kind = kind;
    f.seq = seq;
    f.total = total;
    std::vector<uint8_t> v(pi::kFrameSize + data.size());
    pi::EncodeFrame(f, v.data());
    memcpy(v.data() + pi::kFrameSize, data.data(), data.size());
    return send(fd, v.data(), v.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
  };
  const std::string request = "(find tester)";
  std::vector<int> stalling;
  for (int i = 0; i < 6; ++i) {  // half a request each
    int fd = pi::ConnectSocket(dir, "pdev+zorvek");
    ASSERT_GE(fd, 0);
    frame(fd, pi::kFrameOpen, 1, 1, std::string(1, '\0'));
    frame(fd, pi::kFrameWrite, 2, 100000, request);
    stalling.push_back(fd);
  }
  int deaf = pi::ConnectSocket(dir, "pdev+zorvek");  // never reads a reply
  ASSERT_GE(deaf, 0);
  frame(deaf, pi::kFrameOpen, 1, 1, std::string(1, '\0'));
  bool let_go = false;
  for (uint32_t seq = 2; seq < 20000 && !let_go; ++seq) {
    if (!frame(deaf, pi::kFrameWrite, seq, static_cast<uint32_t>(request.size()), request)) {
      let_go = errno != EAGAIN;
      usleep(200);
    }
  }
  EXPECT_TRUE(let_go) << "a client that never reads its replies is let go";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    IP_Task *found = IP_ZorvekLookupName("tester");
    ASSERT_NE(found, nullptr) << i;
    IP_TaskDestroy(found);
  }
  // Each stalled connection used to hold the name server for 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int fd : stalling) ::close(fd);
  ::close(deaf);
}

// The servers raise their soft limit of open files to the hard one when they start.
TEST_F(WholeTest, ServerRaisesItsFileLimitAtStart) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit low = {512, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ql_test::Child server = Start(ServerPath("zorvek"), {});
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(ql_test::ReadUntil(server.err, "zorvek: ready").find("ready"), std::string::npos);
  std::ifstream limits("/proc/" + std::to_string(server.pid) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(strlen("Max open files")));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  Stop(server);
}

}  // namespace
