// The server side between real processes: clients that stall or break the protocol, cut and
// oversized messages, the bound on connections, sockets of peers that are gone, and event
// addresses that only lead to the client's own channels.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/pf_internal.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "tests/platform/pf_test_util.h"

namespace {

using pftest::Channel32;
using pftest::Peer;
using pftest::Spawn;
using pftest::StartServer;
using pftest::WaitExit;

class ServerTest : public pftest::NodeDirTest {};

constexpr int kQuitCode = 99;

// Echoes every message (status: its length) until a pulse with kQuitCode comes.
int EchoUntilQuit(int chid) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), &info);
    if (rcvid == 0 && pf::PulseCode(buf.data()) == kQuitCode) return 0;
    if (rcvid > 0) pf::MsgReply(rcvid, info.msglen, buf.data(), static_cast<size_t>(info.msglen));
  }
}

// Open descriptors of this process, or of process pid.
int CountFds(pid_t pid = 0) {
  int n = 0;
  std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return pid == 0 ? n - 1 : n;  // this process: less the directory's own descriptor
}

// A socket of our own to a channel, for frames the layer itself would never send.
int RawConnect(const std::string &dir, pid_t pid, int chid) {
  return pf::internal::ConnectSocket(dir, pf::internal::ChannelSocketName(pid, chid));
}

bool SendRawFrame(int fd, uint8_t kind, uint32_t seq, uint32_t total, const void *data, size_t n,
                  uint32_t reply_bytes = 0) {
  pf::internal::Frame f;
  f.kind = kind;
  f.seq = seq;
  f.total = total;
  f.arg1 = reply_bytes;
  std::vector<uint8_t> frame(pf::internal::kFrameSize + n);
  pf::internal::EncodeFrame(f, frame.data());
  if (n > 0) memcpy(frame.data() + pf::internal::kFrameSize, data, n);
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(frame.size());
}

// Whether the server let the socket go within the deadline (its replies read and dropped).
bool LetGo(int fd, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  std::vector<uint8_t> buf(1 << 17);
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

enum Stall { kHalfMessage, kHalfOfAnOversizedMessage, kNeverReads, kStrayPiece };

// Makes connection fd stall the server the way the case says.
void StallWith(int fd, Stall how) {
  std::vector<uint8_t> data(8000, 'x');
  switch (how) {
    case kHalfMessage:  // the first of two pieces, the second never comes
      SendRawFrame(fd, pf::internal::kFrameMsg, 1, 100000, data.data(), 100, 16);
      break;
    case kNeverReads:  // requests one after another, not one reply read
      for (uint32_t seq = 1; seq < 400; ++seq) {
        if (!SendRawFrame(fd, pf::internal::kFrameMsg, seq, 8000, data.data(), 8000, 8000)) {
          if (errno != EAGAIN) break;
          usleep(1000);
        }
      }
      break;
    case kHalfOfAnOversizedMessage:
      SendRawFrame(fd, pf::internal::kFrameMsg, 1, 0xFFFFFFF0u, data.data(), 8000, 16);
      break;
    case kStrayPiece:  // a piece of no message
      SendRawFrame(fd, pf::internal::kFrameMore, 1, 10, data.data(), 10);
      break;
  }
}

// Six clients stall the server in one way each case; a well-behaved client is served all the
// same, and a client that breaks the protocol is let go.
TEST_F(ServerTest, StallingClientsNeverStopTheServer) {
  struct Case {
    Stall how;
    bool let_go;  // the server disconnects such a client
  } cases[] = {
      {kHalfMessage, false},
      {kHalfOfAnOversizedMessage, false},
      {kNeverReads, true},
      {kStrayPiece, true},
  };
  for (const Case &c : cases) {
    Peer s = StartServer(EchoUntilQuit);
    std::vector<int> bad;
    for (int i = 0; i < 6; ++i) {
      bad.push_back(RawConnect(dir_, s.pid, s.chid));
      ASSERT_GE(bad.back(), 0);
      StallWith(bad.back(), c.how);
    }
    int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      char reply[8] = {};
      ASSERT_EQ(pf::MsgSend(coid, "ping", 4, reply, sizeof reply), 4) << c.how;
      ASSERT_EQ(memcmp(reply, "ping", 4), 0);
    }
    // Each stalled connection used to hold the server up to 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.how;
    for (int fd : bad) {
      EXPECT_EQ(LetGo(fd, std::chrono::seconds(c.let_go ? 5 : 0)), c.let_go) << c.how;
      ::close(fd);
    }
    pf::MsgSendPulse(coid, 0, kQuitCode, 0);
    EXPECT_EQ(WaitExit(s.pid), 0) << c.how;
    pf::ConnectDetach(coid);
  }
}

// A message longer than the receive buffer is stored cut, and MsgRead reaches all of it
// until the reply.
TEST_F(ServerTest, CutMessageIsReadWholeWithMsgRead) {
  struct Case {
    size_t size, buffer;
  } cases[] = {{100, 10}, {65497, 65496}, {200000, 64}, {300000, 0}};
  for (const Case &c : cases) {
    Peer s = StartServer([&](int chid) {
      std::vector<uint8_t> buf(c.buffer + 1), whole(c.size);
      pf::MsgInfo info;
      int rcvid = pf::MsgReceive(chid, buf.data(), c.buffer, &info);
      if (rcvid <= 0) return 10;
      if (static_cast<size_t>(info.msglen) != c.buffer) return 11;
      if (static_cast<size_t>(info.srcmsglen) != c.size) return 11;
      if (pf::MsgRead(rcvid, whole.data(), c.size, 0) != static_cast<long>(c.size)) return 12;
      if (pf::MsgRead(rcvid, whole.data(), 10, c.size) != 0) return 13;
      for (size_t i = 0; i < c.size; ++i) {
        if (whole[i] != static_cast<uint8_t>(i * 13)) return 14;
      }
      if (pf::MsgReply(rcvid, 5, nullptr, 0) != 0) return 15;
      return pf::MsgRead(rcvid, whole.data(), 1, 0) == -1 && errno == ESRCH ? 0 : 16;
    });
    int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
    std::vector<uint8_t> msg(c.size);
    for (size_t i = 0; i < c.size; ++i) msg[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(pf::MsgSend(coid, msg.data(), msg.size(), nullptr, 0), 5) << c.size;
    EXPECT_EQ(WaitExit(s.pid), 0) << c.size;
    pf::ConnectDetach(coid);
  }
}

TEST_F(ServerTest, OversizedMessageIsRefusedAndTheConnectionGoesOn) {
  Peer s = StartServer([](int chid) {
    char buf[16];
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf, sizeof buf, &info);  // never the oversized one
    if (rcvid <= 0 || info.srcmsglen != 5) return 10;
    return pf::MsgReply(rcvid, 1, nullptr, 0) == 0 ? 0 : 11;
  });
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  std::vector<uint8_t> huge((16u << 20) + 1, 'h');
  EXPECT_EQ(pf::MsgSend(coid, huge.data(), huge.size(), nullptr, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(pf::MsgSend(coid, "small", 5, nullptr, 0), 1);
  EXPECT_EQ(WaitExit(s.pid), 0);
  pf::ConnectDetach(coid);
}

// Under a file limit of L a server serves L - 256 clients, refuses the next ones clearly, and
// can still open its own files. A refused connection stays shut for a moment, and is closed at
// the server's next receive after it: no more than a few are ever kept.
TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefusedAndFilesStillOpen) {
  struct Case {
    rlim_t limit;
    int served;
  } cases[] = {{300, 44}, {320, 64}};
  for (const Case &c : cases) {
    Channel32 files;
    Peer s = StartServer([&](int chid) {
      struct rlimit lim = {c.limit, c.limit};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 20;
      for (;;) {
        char buf[8];
        int rcvid = pf::MsgReceive(chid, buf, sizeof buf, nullptr);
        if (rcvid == 0 && pf::PulseCode(buf) == kQuitCode) break;
        if (rcvid > 0) pf::MsgReply(rcvid, 0, nullptr, 0);
      }
      int opened = 0;
      while (opened < 200 && ::open("/dev/null", O_RDONLY) >= 0) ++opened;
      files.Put(opened);
      return 0;
    });
    std::vector<int> coids;
    int served = 0, refused = 0, before = -1;
    for (int i = 0; i < c.served + 20; ++i) {
      if (i == c.served) before = CountFds(s.pid);
      int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
      ASSERT_GE(coid, 0);
      coids.push_back(coid);
      if (pf::MsgSend(coid, "hi", 2, nullptr, 0) == 0) {
        ++served;
      } else {
        EXPECT_EQ(errno, EAGAIN);
        ++refused;
      }
    }
    EXPECT_EQ(served, c.served) << c.limit;
    EXPECT_EQ(refused, 20) << c.limit;
    EXPECT_LE(CountFds(s.pid), before + 8) << c.limit;
    usleep(150000);
    EXPECT_EQ(pf::MsgSendPulse(coids[0], 0, 1, 0), 0);  // a receive, and the next one closes
    int after = -1;
    for (int tries = 0; tries < 200 && (after = CountFds(s.pid)) != before; ++tries) usleep(10000);
    EXPECT_EQ(after, before) << c.limit;
    EXPECT_EQ(pf::MsgSendPulse(coids[0], 0, kQuitCode, 0), 0);
    EXPECT_EQ(files.Get(), 200) << "the server could not open its files";
    EXPECT_EQ(WaitExit(s.pid), 0);
    for (int coid : coids) pf::ConnectDetach(coid);
  }
}

// When its server is found gone, a side-channel connection's socket is closed at once.
TEST_F(ServerTest, ConnectionToAGoneServerLeaksNoSocket) {
  struct Case {
    const char *found_by;
    std::function<int(int)> use;
  } cases[] = {
      {"send", [](int coid) { return static_cast<int>(pf::MsgSend(coid, "x", 1, nullptr, 0)); }},
      {"pulse", [](int coid) { return pf::MsgSendPulse(coid, 0, 5, 0); }},
  };
  for (const Case &c : cases) {
    int before = -1;  // counted after the first round: the layer opens the node directory once
    std::vector<int> coids;
    for (int round = 0; round < 4; ++round) {
      if (round == 1) before = CountFds();
      Peer t = StartServer([](int chid) {
        char buf[4];
        pf::MsgReceive(chid, buf, sizeof buf, nullptr);
        return 0;
      });
      int coid = pf::ConnectAttach(0, t.pid, t.chid, pf::kSideChannel, 0);
      ASSERT_GE(coid, 0);
      coids.push_back(coid);
      pf::MsgSendPulse(coid, 0, 1, 0);
      EXPECT_EQ(WaitExit(t.pid), 0);
      int r = c.use(coid);
      if (r == 0) r = c.use(coid);  // a pulse may still fit before the close is seen
      EXPECT_EQ(r, -1) << c.found_by;
      EXPECT_EQ(errno, ESRCH) << c.found_by;
    }
    EXPECT_EQ(CountFds(), before) << c.found_by;
    for (int coid : coids) EXPECT_EQ(pf::ConnectDetach(coid), 0);
  }
}

// A channel attached under a process's name must be that process's: a socket bound under it
// by someone else is not reached.
TEST_F(ServerTest, ConnectAttachReachesOnlyTheNamedProcessesChannel) {
  Channel32 done;
  pid_t victim = Spawn([&] { return done.Get() == 1 ? 0 : 1; });  // has no channel
  std::string name = pf::internal::ChannelSocketName(victim, 1);
  std::string dir;
  ASSERT_TRUE(pf::internal::CurrentNodeDir(&dir));
  int impostor = pf::internal::ListenSocket(dir, name);  // bound by this process
  ASSERT_GE(impostor, 0);
  Peer real = StartServer([](int chid) {
    char buf[4];
    return pf::MsgReceive(chid, buf, sizeof buf, nullptr) == 0 ? 0 : 1;
  });
  struct Case {
    pid_t pid;
    int chid;
    bool reached;
  } cases[] = {{victim, 1, false}, {real.pid, real.chid, true}};
  for (const Case &c : cases) {
    int coid = pf::ConnectAttach(0, c.pid, c.chid, pf::kSideChannel, 0);
    EXPECT_EQ(coid >= 0, c.reached) << c.pid;
    if (coid < 0) {
      EXPECT_EQ(errno, ESRCH);
    } else {
      EXPECT_EQ(pf::MsgSendPulse(coid, 0, 3, 0), 0);
    }
  }
  EXPECT_EQ(WaitExit(real.pid), 0);
  ::close(impostor);
  unlink((dir + "/" + name).c_str());
  done.Put(1);
  EXPECT_EQ(WaitExit(victim), 0);
}

// A server that delivers events to the clients of an attached path: each client's devctl hands
// over a pulse event; the server reports MsgDeliverEvent's result and, after every close, how
// many descriptors it holds.
int EventServer(int chid, Channel32 &results, int clients) {
  if (pf::PathAttach(chid, "/dev/evtest") != 0) return 30;
  results.Put(-1);  // ready
  int closes = 0;
  while (closes < clients) {
    uint8_t buf[64];
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf, sizeof buf, &info);
    if (rcvid <= 0) continue;
    if (info.io == pf::kIoOpen) pf::MsgReply(rcvid, 0, nullptr, 0);
    if (info.io == pf::kIoDevctl) {
      pf::SigEvent ev = pf::DecodeSigEvent(buf);
      int r = pf::MsgDeliverEvent(rcvid, &ev);
      results.Put(r == 0 ? 0 : errno);
      pf::MsgReply(rcvid, 0, nullptr, 0);
    }
    if (info.io == pf::kIoClose) {
      ++closes;
      results.Put(CountFds());
    }
  }
  return 0;
}

// Opens the path, hands over an event for a connection to channel (pid, chid) and closes.
void EventClient(pid_t pid, int chid) {
  int fd = pf::open("/dev/evtest", O_RDWR);
  int coid = pf::ConnectAttach(0, pid, chid, pf::kSideChannel, 0);
  uint8_t data[pf::kSigEventSize];
  pf::EncodeSigEvent(pf::PulseEvent(coid, 10, 7, 77), data);
  pf::devctl(fd, pf::DevctlCommand(pf::kDevDirTo, 1, 1, sizeof data), data, sizeof data, nullptr);
  pf::close(fd);
}

TEST_F(ServerTest, EventsGoOnlyToTheClientsOwnChannels) {
  Channel32 done;
  Peer other = StartServer([&](int chid) {
    done.Get();
    char buf[16];
    pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, nullptr, nullptr);
    return pf::MsgReceive(chid, buf, sizeof buf, nullptr) == -1 && errno == ETIMEDOUT ? 0 : 1;
  });
  Channel32 results;
  pid_t server = Spawn([&] {
    int chid = pf::ChannelCreate(0);
    return chid < 0 ? 90 : EventServer(chid, results, 2);
  });
  ASSERT_EQ(results.Get(), -1);
  int own = pf::ChannelCreate(0);
  struct Case {
    pid_t pid;
    int chid;
    int delivered;  // MsgDeliverEvent's result
  } cases[] = {{getpid(), own, 0}, {other.pid, other.chid, EINVAL}};
  for (const Case &c : cases) {
    EventClient(c.pid, c.chid);
    EXPECT_EQ(results.Get(), c.delivered) << c.pid;
    results.Get();  // descriptors after the close
  }
  char buf[16];
  EXPECT_EQ(pf::MsgReceive(own, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(pf::PulseCode(buf), 7);
  EXPECT_EQ(WaitExit(server), 0);
  done.Put(1);
  EXPECT_EQ(WaitExit(other.pid), 0) << "the other process got a pulse";
  pf::ChannelDestroy(own);
}

// The server's sockets to its clients' channels go with the clients: many short-lived
// clients leave the server's descriptors where they were.
TEST_F(ServerTest, EventSocketsOfGoneClientsAreClosed) {
  constexpr int kClients = 6;
  Channel32 results;
  pid_t server = Spawn([&] {
    int chid = pf::ChannelCreate(0);
    return chid < 0 ? 90 : EventServer(chid, results, kClients);
  });
  ASSERT_EQ(results.Get(), -1);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    pid_t client = Spawn([] {
      int chid = pf::ChannelCreate(0);
      EventClient(getpid(), chid);
      char buf[16];
      return pf::MsgReceive(chid, buf, sizeof buf, nullptr) == 0 ? 0 : 1;
    });
    EXPECT_EQ(results.Get(), 0);  // delivered
    fds.push_back(results.Get());
    EXPECT_EQ(WaitExit(client), 0);
  }
  EXPECT_EQ(WaitExit(server), 0);
  EXPECT_EQ(fds.front(), fds.back()) << "one socket kept per client that ever got an event";
}

}  // namespace
