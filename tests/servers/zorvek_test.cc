// The name server zorvek, started in a fresh node directory and driven through the platform
// layer's open, read, write and devctl on /dev/zorvek/.control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "tests/servers/harness.h"
#include "util/ut_lisp.h"

namespace {

constexpr const char *kControl = "/dev/zorvek/.control";
constexpr uint32_t kZorvekInform = 0x80147B03;
constexpr int kReplyBuffer = 1024;

using Fields = std::vector<std::string>;

Fields Parse(std::string text) {
  char *fields[64];
  int32_t count = 0;
  UT_LispParse(text.data(), 64, &count, fields);
  return Fields(fields, fields + count);
}

Fields Error(int error) {
  return {"error", std::to_string(error)};
}

std::string Pid() {
  return std::to_string(getpid());
}

std::string HostName() {
  char name[256];
  return pf::netmgr_ndtostr(0, 0, name, sizeof name) < 0 ? "" : name;
}

// The add request as the client writes it, for this process and channel 2 by default.
std::string AddRequest(const std::string &name, const std::string &pid = Pid(),
                       const std::string &nd = "0") {
  return "(add \"" + name + "\" \"default\" \"sc/wait" + pid + "\" \"" + nd + "\" " + nd + " " +
         pid + " 2)";
}

class ZorvekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_.path().empty());
    svtest::UseNode(node_.path());
    ASSERT_TRUE(server_.Start(svtest::Program("servers/zorvek"), {}, node_.path()))
        << server_.error();
    fd_ = pf::open(kControl, O_RDWR);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }

  void TearDown() override {
    if (fd_ >= 0) pf::close(fd_);
    if (server_.pid() > 0) {
      EXPECT_EQ(server_.Stop(), 0);
    }
  }

  // One request and its reply text, as the client exchanges them: the text with its
  // terminator written, the reply read into a buffer of 1024 bytes.
  std::string Exchange(const std::string &request, int fd = -1) {
    if (fd < 0) fd = fd_;
    EXPECT_EQ(pf::write(fd, request.c_str(), request.size() + 1),
              static_cast<ssize_t>(request.size() + 1));
    char reply[kReplyBuffer + 1] = {};
    ssize_t n = pf::read(fd, reply, kReplyBuffer);
    EXPECT_GT(n, 0) << request;
    EXPECT_LE(n, kReplyBuffer);
    if (n > 0) {
      EXPECT_EQ(reply[n - 1], '\0') << "reply without terminator";
    }
    return reply;
  }

  Fields Request(const std::string &request, int fd = -1) { return Parse(Exchange(request, fd)); }

  // Polls with a deadline until `request` gets `expected` (a close reaches the server on
  // another connection than the next request).
  bool Eventually(const std::string &request, const Fields &expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Request(request) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  svtest::TempDir node_;
  svtest::ServerProcess server_;
  int fd_ = -1;
};

TEST_F(ZorvekTest, AddedTaskIsFoundByNameAndByAddress) {
  EXPECT_EQ(Request(AddRequest("quorlog")), Fields{"ok"});
  Fields description{"quorlog", "default", "sc/wait" + Pid(), HostName(), "0", Pid(), "2"};
  EXPECT_EQ(Request("(find \"quorlog\")"), description);
  EXPECT_EQ(Request("(findid 0 " + Pid() + " 2)"), description);
  EXPECT_EQ(Request("(count)"), Fields{"1"});
  // The description is the task description text with its newline.
  EXPECT_EQ(Exchange("(find \"quorlog\")").back(), '\n');
}

TEST_F(ZorvekTest, BadRequestsGetErrorReplies) {
  std::string other_pid = std::to_string(getppid());
  struct Case {
    std::string request;
    int error;
  } cases[] = {
      {"(find \"nobody\")", ENOENT},
      {"(findid 0 1 2)", ENOENT},
      {"(findid 0 x 2)", EINVAL},
      {"(findid 0 1)", EINVAL},
      {"(remove \"nobody\")", ENOENT},
      {"(domain \"nobody\" \"plant\")", ENOENT},
      {"(add \"x\")", EINVAL},
      {"(add \"x\" \"default\" \"q\" \"0\" 0 12abc 2)", EINVAL},
      {AddRequest(""), EINVAL},
      {AddRequest("impostor", other_pid), EPERM},
      {AddRequest("remote", Pid(), "3"), EPERM},
      {AddRequest(std::string(1000, 'n')), ENAMETOOLONG},
      {"(names -1 5)", EINVAL},
      {"(count 1)", EINVAL},
      {"(frobnicate)", ENOSYS},
      {"()", EINVAL},
      {"", EINVAL},
  };
  for (const Case &c : cases) EXPECT_EQ(Request(c.request), Error(c.error)) << c.request;
  EXPECT_EQ(Request("(count)"), Fields{"0"});
}

TEST_F(ZorvekTest, DomainChangesAndRemoveEndsARegistration) {
  ASSERT_EQ(Request(AddRequest("vx")), Fields{"ok"});
  EXPECT_EQ(Request("(domain \"vx\" \"plant\")"), Fields{"ok"});
  EXPECT_EQ(Request("(find \"vx\")")[1], "plant");
  EXPECT_EQ(Request("(remove \"vx\")"), Fields{"ok"});
  EXPECT_EQ(Request("(find \"vx\")"), Error(ENOENT));
  EXPECT_EQ(Request("(count)"), Fields{"0"});
  // The same process may add its name again, and replace it.
  EXPECT_EQ(Request(AddRequest("vx")), Fields{"ok"});
  EXPECT_EQ(Request(AddRequest("vx")), Fields{"ok"});
  EXPECT_EQ(Request("(count)"), Fields{"1"});
}

// Pages of ten as the client asks for them: from the count it has, until an empty page.
TEST_F(ZorvekTest, NamesComeInPagesAndLongNamesShortenAPage) {
  for (size_t length : {size_t{3}, size_t{300}}) {
    SCOPED_TRACE(length);
    std::set<std::string> added;
    for (int i = 0; i < 23; ++i) {
      std::string name =
          std::string(length - 2, 'a' + static_cast<char>(length % 26)) + std::to_string(10 + i);
      ASSERT_EQ(Request(AddRequest(name)), Fields{"ok"});
      added.insert(name);
    }
    std::vector<std::string> listed;
    std::vector<size_t> pages;
    for (;;) {
      size_t n = listed.size();
      Fields page = Request("(names " + std::to_string(n) + " " + std::to_string(n + 9) + ")");
      if (page.empty()) break;
      ASSERT_LE(page.size(), 10u);
      pages.push_back(page.size());
      listed.insert(listed.end(), page.begin(), page.end());
      ASSERT_LE(listed.size(), 23u);
    }
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), added);
    EXPECT_EQ(listed.size(), 23u);
    if (length == 3) {
      EXPECT_EQ(pages, (std::vector<size_t>{10, 10, 3}));
    } else {
      EXPECT_LT(pages.front(), 10u);
    }
    for (const std::string &name : added) {
      ASSERT_EQ(Request("(remove \"" + name + "\")"), Fields{"ok"});
    }
  }
}

TEST_F(ZorvekTest, RegistrationGoesWithItsConnection) {
  int other = pf::open(kControl, O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(Request(AddRequest("brief"), other), Fields{"ok"});
  EXPECT_EQ(Request("(find \"brief\")")[0], "brief");
  pf::close(other);
  EXPECT_TRUE(Eventually("(find \"brief\")", Error(ENOENT)));
  EXPECT_EQ(Request("(count)"), Fields{"0"});
}

TEST_F(ZorvekTest, LiveHolderKeepsItsNameAndLosesItWhenItEnds) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  std::string peer_pid = std::to_string(peer.pid());
  ASSERT_EQ(peer.Command("zorvek " + AddRequest("shared", peer_pid)), "(ok)");
  // The peer cannot register another process either.
  EXPECT_EQ(peer.Command("zorvek " + AddRequest("mine", Pid())),
            "(error " + std::to_string(EPERM) + ")");

  EXPECT_EQ(Request(AddRequest("shared")), Error(EEXIST));
  EXPECT_EQ(Request("(remove \"shared\")"), Error(EPERM));
  EXPECT_EQ(Request("(domain \"shared\" \"plant\")"), Error(EPERM));
  EXPECT_EQ(Request("(find \"shared\")")[5], peer_pid);

  ASSERT_TRUE(peer.End());
  EXPECT_EQ(Request("(find \"shared\")"), Error(ENOENT));
  EXPECT_EQ(Request(AddRequest("shared")), Fields{"ok"});
  EXPECT_EQ(Request("(find \"shared\")")[5], Pid());
}

// The holder ended but its connection lives on in a child: its name is not handed out, and
// another process takes it over.
TEST_F(ZorvekTest, DeadHoldersNameIsTakenOver) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  std::string peer_pid = std::to_string(peer.pid());
  ASSERT_EQ(peer.Command("zorvek " + AddRequest("orphaned", peer_pid)), "(ok)");
  ASSERT_EQ(peer.Command("orphan"), "ok");
  ASSERT_TRUE(peer.Exited());
  EXPECT_EQ(Request("(findid 0 " + peer_pid + " 2)"), Error(ENOENT));
  EXPECT_EQ(Request("(count)"), Fields{"0"});
  EXPECT_EQ(Request(AddRequest("orphaned")), Fields{"ok"});
  EXPECT_EQ(Request("(find \"orphaned\")")[5], Pid());
  EXPECT_TRUE(peer.End());
}

TEST_F(ZorvekTest, InformTakesTwentyBytesAndPulsesOnChanges) {
  uint8_t block[20] = {};
  block[16] = 0xC0;  // the value 0x1C0 after an empty event
  block[17] = 0x01;
  EXPECT_EQ(pf::devctl(fd_, kZorvekInform, block, sizeof block, nullptr), 0);
  EXPECT_EQ(pf::devctl(fd_, 0x80087B03, block, 8, nullptr), ENOTTY);
  EXPECT_EQ(pf::devctl(fd_, kZorvekInform, block, 8, nullptr), EINVAL);
  uint8_t bad[20] = {9};  // an event kind that is no pulse
  EXPECT_EQ(pf::devctl(fd_, kZorvekInform, bad, sizeof bad, nullptr), EINVAL);

  svtest::PulseChannel channel;
  ASSERT_TRUE(channel.ok());
  channel.Event(17, block);
  ASSERT_EQ(pf::devctl(fd_, kZorvekInform, block, sizeof block, nullptr), 0);
  ASSERT_EQ(Request(AddRequest("watched")), Fields{"ok"});
  EXPECT_EQ(channel.Next(10000), 17);
  ASSERT_EQ(Request("(find \"watched\")")[0], "watched");
  EXPECT_EQ(channel.Next(50), -1) << "a lookup changes nothing";
  ASSERT_EQ(Request("(remove \"watched\")"), Fields{"ok"});
  EXPECT_EQ(channel.Next(10000), 17);
}

TEST_F(ZorvekTest, OtherPathsAreRefusedAndAReadWithoutRequestIsEmpty) {
  EXPECT_EQ(pf::open("/dev/zorvek/other", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  char reply[16];
  EXPECT_EQ(pf::read(fd_, reply, sizeof reply), 0);
  int read_only = pf::open(kControl, O_RDONLY);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(pf::write(read_only, "(count)", 8), -1);
  EXPECT_EQ(errno, EBADF);
  pf::close(read_only);
}

TEST_F(ZorvekTest, SecondServerOnTheNodeIsRefusedAndSigtermStops) {
  std::string out;
  EXPECT_EQ(svtest::ServerProcess::Run(svtest::Program("servers/zorvek"), {}, node_.path(), &out),
            1);
  EXPECT_EQ(Request("(count)"), Fields{"0"});
  pf::close(fd_);
  fd_ = -1;
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_EQ(pf::open(kControl, O_RDWR), -1);
}

TEST(ZorvekCommandLine, HelpAndBadOptions) {
  svtest::TempDir node;
  std::string out;
  EXPECT_EQ(
      svtest::ServerProcess::Run(svtest::Program("servers/zorvek"), {"--help"}, node.path(), &out),
      0);
  EXPECT_NE(out.find("usage: zorvek"), std::string::npos);
  EXPECT_EQ(
      svtest::ServerProcess::Run(svtest::Program("servers/zorvek"), {"--bogus"}, node.path(), &out),
      2);
}

}  // namespace

namespace {

// Registrations made in a burst and followed at once by SIGTERM are all in the state file: the
// server writes it at its stop, whatever its pacing of the writes held back. A server started
// again from the file knows each of them (their holder, this process, still runs).
TEST(ZorvekState, EveryRegistrationOfABurstSurvivesSigterm) {
  for (const int count : {1, 2000}) {
    SCOPED_TRACE(count);
    svtest::TempDir node;
    svtest::UseNode(node.path());
    const std::string state = node.path() + "/names.state";
    const std::string zorvek = svtest::Program("servers/zorvek");
    svtest::ServerProcess server;
    ASSERT_TRUE(server.Start(zorvek, {"--state", state}, node.path())) << server.error();
    int fd = pf::open(kControl, O_RDWR);
    ASSERT_GE(fd, 0);
    char reply[kReplyBuffer];
    for (int i = 0; i < count; ++i) {
      const std::string add = AddRequest("n" + std::to_string(i));
      ASSERT_EQ(pf::write(fd, add.c_str(), add.size() + 1), static_cast<ssize_t>(add.size() + 1));
      ASSERT_GT(pf::read(fd, reply, sizeof reply), 0);
      ASSERT_EQ(Parse(reply), Fields{"ok"}) << i;
    }
    EXPECT_EQ(server.Stop(), 0);
    pf::close(fd);

    ASSERT_TRUE(server.Start(zorvek, {"--state", state}, node.path())) << server.error();
    fd = pf::open(kControl, O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string ask = "(count)";
    ASSERT_GT(pf::write(fd, ask.c_str(), ask.size() + 1), 0);
    ASSERT_GT(pf::read(fd, reply, sizeof reply), 0);
    EXPECT_EQ(Parse(reply), Fields{std::to_string(count)});
    pf::close(fd);
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace

namespace {

// A client that names another process's channel in its inform request gets nothing sent
// there: the name server's pulses reach only the requesting process's own channels.
TEST_F(ZorvekTest, InformPulsesGoOnlyToTheClientsOwnChannels) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  svtest::PulseChannel mine;
  ASSERT_TRUE(mine.ok());
  const std::string inform =
      peer.Command("inform " + Pid() + " " + std::to_string(mine.chid()) + " 8");
  EXPECT_TRUE(inform == "ok" || inform.rfind("error", 0) == 0) << inform;
  EXPECT_EQ(Request(AddRequest("changed")), Fields{"ok"});
  EXPECT_EQ(mine.Next(50), -1) << "a pulse reached a channel of another process";
  EXPECT_TRUE(peer.End());
}

}  // namespace
