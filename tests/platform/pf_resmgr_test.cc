// Resource managers: a server process owns a path prefix; clients open, read, write, devctl
// and close under it through pf::, and every other path goes to libc.
#include "platform/pf_resmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pf_kernel.h"
#include "platform/pf_msg_state.h"
#include "tests/platform/pf_test_util.h"

namespace {

using pftest::Spawn;
using pftest::WaitExit;

constexpr uint32_t kClass = 0x51;
// status = sum of the 8 bytes; the bytes come back reversed.
constexpr uint32_t kCmdSum = pf::DevctlCommand(pf::kDevDirTo | pf::kDevDirFrom, kClass, 1, 8);
// out: client pid (4 bytes), open flags (4 bytes), rest of the path; status = server pid.
constexpr uint32_t kCmdLastOpen = pf::DevctlCommand(pf::kDevDirFrom, kClass, 2, 64);
constexpr uint32_t kCmdCloses = pf::DevctlCommand(0, kClass, 3, 0);  // status = closes seen
constexpr uint32_t kCmdNotify = pf::DevctlCommand(pf::kDevDirTo, kClass, 4, 20);
// Delivers every event kept, then a forged one; status = 1000 * delivered + last errno.
constexpr uint32_t kCmdFire = pf::DevctlCommand(0, kClass, 5, 0);
constexpr uint32_t kCmdRefuse = pf::DevctlCommand(0, kClass, 6, 0);  // fails with EPERM
// Answered at once; the server then serves nothing until a byte comes through HoldPipe.
constexpr uint32_t kCmdHold = pf::DevctlCommand(0, kClass, 7, 0);
int HoldPipe[2] = {-1, -1};  // made before the server starts

uint32_t GetLE32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
void PutLE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A small server: one stored message per open descriptor, and the commands above. An open of
// a path whose rest is "refuse" is refused with EACCES, a write of data that begins with
// "full" with EAGAIN.
int RmServer(int chid) {
  std::vector<uint8_t> buf(1 << 18);
  std::map<int, std::string> stored;
  std::vector<std::pair<int, pf::SigEvent>> events;
  uint8_t last_open[64] = {};
  int closes = 0;
  for (;;) {
    pf::MsgInfo info;
    int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), &info);
    if (rcvid <= 0) return 10;
    switch (info.io) {
      case pf::kIoOpen: {
        std::string rest(reinterpret_cast<char *>(buf.data()));
        if (rest == "refuse") {
          pf::MsgError(rcvid, EACCES);
          break;
        }
        memset(last_open, 0, sizeof last_open);
        PutLE32(last_open, static_cast<uint32_t>(info.pid));
        PutLE32(last_open + 4, static_cast<uint32_t>(info.io_flags));
        memcpy(last_open + 8, rest.c_str(), std::min<size_t>(rest.size(), 55));
        pf::MsgReply(rcvid, 0, nullptr, 0);
        break;
      }
      case pf::kIoWrite:
        if (info.msglen >= 4 && memcmp(buf.data(), "full", 4) == 0) {
          pf::MsgError(rcvid, EAGAIN);
          break;
        }
        stored[info.scoid].assign(reinterpret_cast<char *>(buf.data()), info.msglen);
        pf::MsgReply(rcvid, info.srcmsglen, nullptr, 0);
        break;
      case pf::kIoRead: {
        auto it = stored.find(info.scoid);
        if (it == stored.end()) {
          pf::MsgError(rcvid, ENOMSG);
        } else {
          pf::MsgReply(rcvid, 0, it->second.data(), it->second.size());
          stored.erase(it);
        }
        break;
      }
      case pf::kIoDevctl:
        if (info.io_dcmd == kCmdSum) {
          long sum = 0;
          uint8_t back[8];
          for (int i = 0; i < 8; ++i) sum += buf[i], back[7 - i] = buf[i];
          pf::MsgReply(rcvid, sum, back, sizeof back);
        } else if (info.io_dcmd == kCmdLastOpen) {
          pf::MsgReply(rcvid, getpid(), last_open, sizeof last_open);
        } else if (info.io_dcmd == kCmdCloses) {
          pf::MsgReply(rcvid, closes, nullptr, 0);
        } else if (info.io_dcmd == kCmdHold) {
          pf::MsgReply(rcvid, 0, nullptr, 0);
          char byte;
          if (read(HoldPipe[0], &byte, 1) != 1) return 11;
        } else if (info.io_dcmd == kCmdNotify) {
          events.push_back({rcvid, pf::DecodeSigEvent(buf.data())});
          pf::MsgReply(rcvid, 0, nullptr, 0);
        } else if (info.io_dcmd == kCmdFire) {
          int delivered = 0, err = 0;
          for (auto &[id, ev] : events) {
            if (pf::MsgDeliverEvent(id, &ev) == 0)
              ++delivered;
            else
              err = errno;
          }
          if (!events.empty()) {
            pf::SigEvent forged = events[0].second;
            forged.coid ^= 1;
            if (pf::MsgDeliverEvent(events[0].first, &forged) != 0) err = errno;
          }
          pf::MsgReply(rcvid, 1000 * delivered + err, nullptr, 0);
        } else {
          pf::MsgError(rcvid, EPERM);
        }
        break;
      case pf::kIoClose:
        ++closes;
        stored.erase(info.scoid);
        break;
      default:
        pf::MsgError(rcvid, ENOSYS);
    }
  }
}

struct Server {
  pid_t pid;
  int status;  // PathAttach's result, or errno when it failed
};

Server StartRmServer(const char *prefix) {
  pftest::Channel32 ready;
  pid_t pid = Spawn([&] {
    int chid = pf::ChannelCreate(0);
    if (chid < 0 || pf::PathAttach(chid, prefix) != 0) {
      ready.Put(errno);
      return 1;
    }
    ready.Put(0);
    return RmServer(chid);
  });
  Server s = {pid, ready.Get()};
  if (s.status != 0) WaitExit(pid);
  return s;
}

void Stop(const Server &s) {
  kill(s.pid, SIGKILL);
  WaitExit(s.pid);
}

struct LastOpen {
  int server;
  pid_t client;
  int flags;
  std::string rest;
};

LastOpen AskLastOpen(int fd) {
  uint8_t out[64] = {};
  int status = 0;
  EXPECT_EQ(pf::devctl(fd, kCmdLastOpen, out, sizeof out, &status), 0);
  return {status, static_cast<pid_t>(GetLE32(out)), static_cast<int>(GetLE32(out + 4)),
          std::string(reinterpret_cast<char *>(out + 8))};
}

class ResmgrTest : public pftest::NodeDirTest {};

TEST_F(ResmgrTest, OpenReachesTheServerWithRestFlagsAndVerifiedPid) {
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  struct Case {
    const char *path;
    const char *rest;
  } cases[] = {
      {"/dev/qltest/sub/q", "sub/q"},
      {"/dev/qltest", ""},
      {"//dev/./qltest/a//b/../c", "a/c"},
      {"/dev/qltest/.control", ".control"},
  };
  for (const Case &c : cases) {
    pid_t client = Spawn([&] {
      int fd = pf::open(c.path, O_RDWR | O_CREAT, 0600);
      if (fd < 0) return 20;
      LastOpen last = AskLastOpen(fd);
      bool ok = last.server == s.pid && last.client == getpid() &&
                last.flags == (O_RDWR | O_CREAT) && last.rest == c.rest;
      return ok && pf::close(fd) == 0 ? 0 : 21;
    });
    EXPECT_EQ(WaitExit(client), 0) << c.path;
  }
  Stop(s);
}

TEST_F(ResmgrTest, ReadWriteDevctlAndCloseAreRequestsToTheServer) {
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  int fd = pf::open("/dev/qltest/q", O_RDWR);
  int other = pf::open("/dev/qltest/q", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);

  EXPECT_EQ(pf::write(fd, "hello", 5), 5);
  char buf[64] = {};
  EXPECT_EQ(pf::read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(pf::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOMSG);
  std::vector<char> big(100000, 'z');
  EXPECT_EQ(pf::write(fd, big.data(), big.size()), 100000);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(pf::read(fd, buf, 10), 10) << "a long message is cut to the read size";
  EXPECT_EQ(buf[9], 'z');
  EXPECT_EQ(buf[10], 0);

  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int status = 0;
  EXPECT_EQ(pf::devctl(fd, kCmdSum, data, sizeof data, &status), 0);
  EXPECT_EQ(status, 36);
  EXPECT_EQ(data[0], 8);
  EXPECT_EQ(data[7], 1);
  EXPECT_EQ(pf::devctl(fd, kCmdRefuse, nullptr, 0, &status), EPERM);

  EXPECT_EQ(pf::close(fd), 0);
  int closes = 0;
  for (int i = 0; i < 5000 && closes == 0; ++i) {
    ASSERT_EQ(pf::devctl(other, kCmdCloses, nullptr, 0, &closes), 0);
    if (closes == 0) poll(nullptr, 0, 1);
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(pf::close(other), 0);
  Stop(s);
}

// A write in two halves: write_finish gives what write would have, also when another request
// on the descriptor came in between and took the answer first; the same where the CPUs were
// found contended, and write_start waits for the answer itself.
TEST_F(ResmgrTest, StartedWritesAreAnsweredByTheirFinish) {
  for (const bool contended : {false, true}) {
    SCOPED_TRACE(contended ? "contended" : "free CPUs");
    pf::internal::S().contended_ns = contended ? pf::internal::MonoNs() : 0;
    ASSERT_EQ(pf::internal::Contended(), contended);
    Server s = StartRmServer("/dev/qltest");
    ASSERT_EQ(s.status, 0);
    int fd = pf::open("/dev/qltest/q", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pf::write_finish(fd), -1) << "no write begun";
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(pf::write_start(fd, "hello", 5), 0);
    EXPECT_EQ(pf::write_start(fd, "again", 5), -1) << "one write at a time";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(pf::write_finish(fd), 5);
    EXPECT_EQ(pf::write_finish(fd), -1) << "an answer is taken once";
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(pf::write_start(fd, "second", 6), 0);
    char buf[16] = {};
    EXPECT_EQ(pf::read(fd, buf, sizeof buf), 6) << "the read follows the write it waited for";
    EXPECT_STREQ(buf, "second");
    EXPECT_EQ(pf::write_finish(fd), 6);

    ASSERT_EQ(pf::write_start(fd, "full", 4), 0);
    int status = 0;
    EXPECT_EQ(pf::devctl(fd, kCmdSum, buf, 8, &status), 0);
    EXPECT_EQ(pf::write_finish(fd), -1) << "the server's refusal, kept across the devctl";
    EXPECT_EQ(errno, EAGAIN);

    // A descriptor closed with a write begun forgets it, as the one opened next does.
    ASSERT_EQ(pf::write_start(fd, "left", 4), 0);
    EXPECT_EQ(pf::close(fd), 0);
    fd = pf::open("/dev/qltest/q", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pf::write_finish(fd), -1);
    EXPECT_EQ(errno, EINVAL);

    Stop(s);
    EXPECT_EQ(pf::write_start(fd, "x", 1), -1) << "the server is gone";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pf::close(fd), 0);
  }
  pf::internal::S().contended_ns = 0;

  std::string file = base_ + "/plain.dat";
  int plain = pf::open(file.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(pf::write_start(plain, "abc", 3), 0) << "a plain file is written at once";
  EXPECT_EQ(pf::write_finish(plain), 3);
  EXPECT_EQ(pf::close(plain), 0);
  EXPECT_EQ(pf::write_start(plain, "abc", 3), -1);
  EXPECT_EQ(errno, EBADF);

  // A write begun on a high plain descriptor keeps its answer while server descriptors below
  // it are opened (each a new highest one).
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  plain = pf::open(file.c_str(), O_RDWR);
  ASSERT_GE(plain, 0);
  const int high = dup2(plain, 1000);
  ASSERT_EQ(high, 1000);
  EXPECT_EQ(pf::close(plain), 0);
  ASSERT_EQ(pf::write_start(high, "abc", 3), 0);
  std::vector<int> servers;
  for (int i = 0; i < 20; ++i) servers.push_back(pf::open("/dev/qltest/q", O_RDWR));
  EXPECT_EQ(pf::write_finish(high), 3);
  for (int fd : servers) EXPECT_EQ(pf::close(fd), 0);
  EXPECT_EQ(pf::close(high), 0);
  Stop(s);
}

// Where the CPUs were found contended, write_start makes the whole write only while nothing
// waits for this process's channels: with a pulse waiting it returns while the server is held,
// without one it returns only once the server, let go later, has answered.
TEST_F(ResmgrTest, ContendedWriteStartWaitsOnlyWhenNothingElseDoes) {
  ASSERT_EQ(pipe(HoldPipe), 0);
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  const int fd = pf::open("/dev/qltest/q", O_RDWR);
  ASSERT_GE(fd, 0);
  const int chid = pf::ChannelCreate(0);
  ASSERT_GE(chid, 0);
  const int coid = pf::ConnectAttach(0, getpid(), chid, pf::kSideChannel, 0);
  ASSERT_GE(coid, 0);
  for (const bool pulse : {true, false}) {
    SCOPED_TRACE(pulse ? "a pulse waits" : "nothing waits");
    if (pulse) {
      ASSERT_EQ(pf::MsgSendPulse(coid, 10, 7, 0), 0);
    }
    for (int i = 0; i < 1000 && pf::internal::MessagesWaiting() != pulse; ++i) poll(nullptr, 0, 1);
    ASSERT_EQ(pf::internal::MessagesWaiting(), pulse);
    ASSERT_EQ(pf::devctl(fd, kCmdHold, nullptr, 0, nullptr), 0);
    std::atomic<bool> released{false};
    std::thread release([&] {
      poll(nullptr, 0, 300);
      released = true;
      EXPECT_EQ(write(HoldPipe[1], "x", 1), 1);
    });
    pf::internal::S().contended_ns = pf::internal::MonoNs();
    EXPECT_EQ(pf::write_start(fd, "hello", 5), 0) << strerror(errno);
    EXPECT_EQ(released.load(), !pulse);
    release.join();
    EXPECT_EQ(pf::write_finish(fd), 5);
    if (pulse) {
      char buf[64];
      pf::MsgInfo info;
      EXPECT_EQ(pf::MsgReceive(chid, buf, sizeof buf, &info), 0) << "the pulse is still there";
    }
  }
  pf::internal::S().contended_ns = 0;
  EXPECT_EQ(pf::ConnectDetach(coid), 0);
  EXPECT_EQ(pf::ChannelDestroy(chid), 0);
  EXPECT_EQ(pf::close(fd), 0);
  Stop(s);
  for (int &end : HoldPipe) close(std::exchange(end, -1));
}

TEST_F(ResmgrTest, PathsNoServerOwnsGoToLibc) {
  std::string file = base_ + "/plain.dat";
  int fd = pf::open(file.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pf::write(fd, "abc", 3), 3);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buf[4] = {};
  EXPECT_EQ(pf::read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  int status = 0;
  EXPECT_EQ(pf::devctl(fd, kCmdCloses, nullptr, 0, &status), ENOTTY);
  EXPECT_EQ(pf::close(fd), 0);
  EXPECT_EQ(pf::devctl(fd, kCmdCloses, nullptr, 0, &status), EBADF);
  EXPECT_EQ(pf::open("/dev/qlnone/x", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pf::open("no-such-relative-file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ResmgrTest, ServerGoneFailsItsDescriptorsAndFreesThePrefix) {
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  Server rival = StartRmServer("/dev/qltest");
  EXPECT_EQ(rival.status, EBUSY) << "a live server keeps its prefix";
  int fd = pf::open("/dev/qltest/q", O_RDWR);
  ASSERT_GE(fd, 0);
  Stop(s);
  char buf[8];
  int status = 0;
  EXPECT_EQ(pf::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pf::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pf::devctl(fd, kCmdCloses, nullptr, 0, &status), EBADF);
  EXPECT_EQ(pf::close(fd), 0);
  EXPECT_EQ(pf::open("/dev/qltest/q", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);

  Server next = StartRmServer("/dev/qltest");  // takes over the socket the dead one left
  ASSERT_EQ(next.status, 0);
  fd = pf::open("/dev/qltest/q", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(AskLastOpen(fd).server, next.pid);
  pf::close(fd);
  Stop(next);
}

// A forked child shares its parent's sockets: a server descriptor it inherited would take the
// parent's replies, so there it fails with EBADF and the child opens its own.
TEST_F(ResmgrTest, DescriptorInheritedByAForkedChildIsRefusedThere) {
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  int fd = pf::open("/dev/qltest/q", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pf::write(fd, "parent", 6), 6);
  pid_t child = fork();
  if (child == 0) {
    char buf[16] = {};
    if (pf::write(fd, "child", 5) != -1 || errno != EBADF) _exit(1);
    if (pf::close(fd) != 0) _exit(2);
    int own = pf::open("/dev/qltest/q", O_RDWR);
    if (own < 0 || pf::write(own, "child", 5) != 5 || pf::read(own, buf, sizeof buf) != 5) _exit(3);
    _exit(strcmp(buf, "child") == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buf[16] = {};
  EXPECT_EQ(pf::read(fd, buf, sizeof buf), 6) << "the parent's descriptor still works";
  EXPECT_STREQ(buf, "parent");
  pf::close(fd);
  Stop(s);
}

TEST_F(ResmgrTest, LongestPrefixWinsAndRefusalsReachTheClient) {
  Server outer = StartRmServer("/dev/qlt");
  Server inner = StartRmServer("/dev/qlt/deep");
  ASSERT_EQ(outer.status, 0);
  ASSERT_EQ(inner.status, 0);
  struct Case {
    const char *path;
    pid_t server;
    const char *rest;
  } cases[] = {
      {"/dev/qlt/deep/x", inner.pid, "x"},
      {"/dev/qlt/deep", inner.pid, ""},
      {"/dev/qlt/deeper", outer.pid, "deeper"},
      {"/dev/qlt/deep/../y", outer.pid, "y"},
  };
  for (const Case &c : cases) {
    int fd = pf::open(c.path, O_RDONLY);
    ASSERT_GE(fd, 0) << c.path;
    LastOpen last = AskLastOpen(fd);
    EXPECT_EQ(last.server, c.server) << c.path;
    EXPECT_EQ(last.rest, c.rest) << c.path;
    pf::close(fd);
  }
  EXPECT_EQ(pf::open("/dev/qlt/refuse", O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  int chid = pf::ChannelCreate(0);
  EXPECT_EQ(pf::PathAttach(chid, "/"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pf::PathAttach(chid, "relative"), -1);
  EXPECT_EQ(pf::PathAttach(chid, "/dev/mine"), 0);
  EXPECT_EQ(pf::PathDetach(chid, "/dev/mine"), 0);
  EXPECT_EQ(pf::PathDetach(chid, "/dev/mine"), -1);
  EXPECT_EQ(errno, ENOENT);
  Stop(outer);
  Stop(inner);
}

// The client hands a pulse event on its own connection to the server in devctl data; the
// server's MsgDeliverEvent reaches the client's channel while the descriptor stays open.
TEST_F(ResmgrTest, DeliveredEventReachesTheClientsChannel) {
  Server s = StartRmServer("/dev/qltest");
  ASSERT_EQ(s.status, 0);
  int chid = pf::ChannelCreate(0);
  int coid = pf::ConnectAttach(0, 0, chid, pf::kSideChannel, 0);
  int armed = pf::open("/dev/qltest/q", O_RDWR);
  int trigger = pf::open("/dev/qltest/t", O_RDWR);
  ASSERT_GE(armed, 0);
  ASSERT_GE(trigger, 0);
  uint8_t rec[20];
  pf::EncodeSigEvent(pf::PulseEvent(coid, pf::getprio(0), 6, 1234), rec);
  PutLE32(rec + 16, 2);
  ASSERT_EQ(pf::devctl(armed, kCmdNotify, rec, sizeof rec, nullptr), 0);

  int status = 0;
  ASSERT_EQ(pf::devctl(trigger, kCmdFire, nullptr, 0, &status), 0);
  EXPECT_EQ(status, 1000 + EINVAL) << "one delivery; the forged event is refused";
  uint8_t buf[16];
  uint64_t ns = 5000000000ull;
  pf::TimerTimeout(CLOCK_MONOTONIC, pf::kTimeoutReceive, nullptr, &ns, nullptr);
  ASSERT_EQ(pf::MsgReceive(chid, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(pf::PulseCode(buf), 6);
  EXPECT_EQ(pf::PulseValue(buf), 1234);

  pf::close(armed);
  // Once the server has seen the close, the kept receive id no longer delivers.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(pf::devctl(trigger, kCmdFire, nullptr, 0, &status), 0);
    if (status == ESRCH) break;
    poll(nullptr, 0, 1);
  }
  EXPECT_EQ(status, ESRCH);
  pf::close(trigger);
  Stop(s);
}

}  // namespace
