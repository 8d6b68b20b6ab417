// The queue server brumel, started in a fresh node directory and driven through the platform
// layer's open, read, write and devctl on /dev/brumel/<queue>.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "tests/servers/harness.h"

namespace {

constexpr uint32_t kQueueSetSize = IP_QUEUE_SET_SIZE;
constexpr uint32_t kQueueNotify = IP_QUEUE_NOTIFY;
constexpr int32_t kRoom = IP_QUEUE_COND_ROOM;
constexpr int32_t kArrival = IP_QUEUE_COND_ARRIVAL;
constexpr int kWait = 10000;  // ms a pulse that is due may take
constexpr int kNone = 50;     // ms within which a pulse that is not due would show

std::string Path(const std::string &name) {
  return "/dev/brumel/" + name;
}

int SetSize(int fd, int32_t size) {
  return pf::devctl(fd, kQueueSetSize, &size, 4, nullptr);
}

// Opens a queue as the client does: open, then the size request (16 for a writer).
int OpenQueue(const std::string &name, int flags, int32_t size) {
  int fd = pf::open(Path(name).c_str(), flags);
  if (fd < 0) return -1;
  if (int error = SetSize(fd, size); error != 0) {
    pf::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int OpenReader(const std::string &name, int32_t size = 100) {
  return OpenQueue(name, O_RDONLY | O_CREAT, size);
}
int OpenWriter(const std::string &name) {
  return OpenQueue(name, O_WRONLY, 16);
}

int Notify(int fd, const svtest::PulseChannel &channel, int code, int32_t condition) {
  uint8_t block[20] = {};
  channel.Event(code, block);
  std::memcpy(block + 16, &condition, 4);  // little-endian host
  return pf::devctl(fd, kQueueNotify, block, sizeof block, nullptr);
}

ssize_t Write(int fd, const std::string &text) {
  return pf::write(fd, text.data(), text.size());
}

// One read of at most `size` bytes: the text, or "error N".
std::string Read(int fd, size_t size = 1024) {
  std::string buffer(size, '\0');
  ssize_t n = pf::read(fd, buffer.data(), size);
  if (n < 0) return "error " + std::to_string(errno);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string Error(int error) {
  return "error " + std::to_string(error);
}

class BrumelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_.path().empty());
    svtest::UseNode(node_.path());
    ASSERT_TRUE(server_.Start(svtest::Program("servers/brumel"), {}, node_.path()))
        << server_.error();
  }
  void TearDown() override {
    if (server_.pid() > 0) {
      EXPECT_EQ(server_.Stop(), 0);
    }
  }

  svtest::TempDir node_;
  svtest::ServerProcess server_;
};

TEST_F(BrumelTest, ReaderCreatesTheQueueAndWritersFindIt) {
  EXPECT_EQ(OpenWriter("sc/wait4711"), -1);
  EXPECT_EQ(errno, ENOENT);
  int reader = OpenReader("sc/wait4711");
  ASSERT_GE(reader, 0) << std::strerror(errno);
  int writer = OpenWriter("sc//wait4711");  // the same queue
  ASSERT_GE(writer, 0) << std::strerror(errno);
  EXPECT_EQ(Write(writer, "hello"), 5);
  EXPECT_EQ(Read(reader), "hello");
  EXPECT_EQ(Read(reader), Error(ENOMSG));
  pf::close(writer);
  pf::close(reader);
}

TEST_F(BrumelTest, MessagesStayWholeAndATooShortReadIsRefused) {
  int reader = OpenQueue("whole", O_RDWR | O_CREAT, 100);  // a reader may write to itself
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Write(reader, "abc"), 3);
  EXPECT_EQ(Write(reader, "defgh"), 5);
  EXPECT_EQ(Write(reader, ""), 0);  // stores nothing
  EXPECT_EQ(Read(reader, 2), Error(EMSGSIZE));
  EXPECT_EQ(Read(reader, 3), "abc");  // still first, whole
  EXPECT_EQ(Read(reader, 100), "defgh");
  EXPECT_EQ(Read(reader), Error(ENOMSG));
  std::string big(200000, 'x');
  EXPECT_EQ(Write(reader, big), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(Read(reader, big.size()), big);
  pf::close(reader);
}

TEST_F(BrumelTest, OpensAreCheckedByNameAndAccess) {
  int reader = OpenReader("checked");
  ASSERT_GE(reader, 0);
  std::string long_name;
  while (long_name.size() < 1011) long_name += std::string(99, 'q') + "/";
  long_name.resize(1011);  // "/dev/brumel/" and this fill the 1024-byte path area exactly
  struct Case {
    std::string name;
    int flags;
    int error;  // 0: the open succeeds
  } cases[] = {
      {"checked", O_RDONLY, 0},  // its reader opens it again
      {"missing", O_WRONLY, ENOENT},
      {"missing", O_WRONLY | O_CREAT, EINVAL},  // the creator is the reader
      {"", O_RDONLY | O_CREAT, EINVAL},
      {long_name, O_RDONLY | O_CREAT, 0},
      {long_name + "q", O_RDONLY | O_CREAT, ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    int fd = pf::open(Path(c.name).c_str(), c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
    if (fd >= 0) pf::close(fd);
  }
  int writer = OpenWriter("checked");
  ASSERT_GE(writer, 0);
  EXPECT_EQ(Read(writer), Error(EBADF));
  EXPECT_EQ(Write(reader, "x"), -1);
  EXPECT_EQ(errno, EBADF);
  pf::close(writer);
  pf::close(reader);
}

// A writer's open sends its default size 16, which neither shrinks nor grows the queue.
TEST_F(BrumelTest, SizeComesFromTheReaderAndAFullQueueRefuses) {
  for (int32_t size : {3, 20}) {
    SCOPED_TRACE(size);
    std::string name = "sized" + std::to_string(size);
    int reader = OpenReader(name, size);
    ASSERT_GE(reader, 0);
    int writer = OpenWriter(name);
    ASSERT_GE(writer, 0);
    for (int i = 0; i < size; ++i) ASSERT_EQ(Write(writer, "m" + std::to_string(i % 10)), 2);
    EXPECT_EQ(Write(writer, "mx"), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(Read(reader), "m0");
    EXPECT_EQ(Write(writer, "my"), 2);
    EXPECT_EQ(Write(writer, "mz"), -1);
    pf::close(writer);
    pf::close(reader);
  }
  int reader = OpenReader("resized", 1);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(SetSize(reader, 0), EINVAL);
  EXPECT_EQ(SetSize(reader, -5), EINVAL);
  EXPECT_EQ(Write(reader, "a"), -1);  // read-only: the reader's own write is refused first
  EXPECT_EQ(errno, EBADF);
  int writer = OpenWriter("resized");
  ASSERT_EQ(Write(writer, "a"), 1);
  EXPECT_EQ(Write(writer, "b"), -1);
  EXPECT_EQ(SetSize(reader, 2), 0);
  EXPECT_EQ(Write(writer, "b"), 1);
  EXPECT_EQ(Read(reader), "a");
  EXPECT_EQ(Read(reader), "b");
  pf::close(writer);
  pf::close(reader);
}

// The reader reads one message per pulse and never rearms: 10,000 messages that waited before
// it armed get 10,000 pulses, and each later one its own.
TEST_F(BrumelTest, EveryMessageGetsItsPulse) {
  constexpr int kMessages = 10000;
  int reader = OpenReader("flood", kMessages);
  ASSERT_GE(reader, 0);
  int writer = OpenWriter("flood");
  ASSERT_GE(writer, 0);
  for (int i = 0; i < kMessages; ++i) ASSERT_GT(Write(writer, std::to_string(i)), 0) << i;
  EXPECT_EQ(Write(writer, "one too many"), -1);
  EXPECT_EQ(errno, EAGAIN);

  svtest::PulseChannel channel;
  ASSERT_TRUE(channel.ok());
  ASSERT_EQ(Notify(reader, channel, 5, kArrival), 0);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(channel.Next(kWait), 5) << "pulse " << i;
    ASSERT_EQ(Read(reader), std::to_string(i));
  }
  EXPECT_EQ(channel.Next(kNone), -1) << "a pulse without its message";
  for (int i = 0; i < 3; ++i) ASSERT_GT(Write(writer, "late" + std::to_string(i)), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel.Next(kWait), 5);
    EXPECT_EQ(Read(reader), "late" + std::to_string(i));
  }
  EXPECT_EQ(channel.Next(kNone), -1);
  pf::close(writer);
  pf::close(reader);
}

TEST_F(BrumelTest, DisarmedReaderGetsPulsesForWaitingMessagesWhenItArmsAgain) {
  int reader = OpenReader("rearm");
  ASSERT_GE(reader, 0);
  svtest::PulseChannel channel;
  ASSERT_EQ(Notify(reader, channel, 6, kArrival), 0);
  ASSERT_EQ(Notify(reader, channel, 6, 0), 0);  // condition 0 disarms
  int writer = OpenWriter("rearm");
  ASSERT_GE(writer, 0);
  ASSERT_EQ(Write(writer, "w"), 1);
  EXPECT_EQ(channel.Next(kNone), -1);
  ASSERT_EQ(Notify(reader, channel, 6, kArrival), 0);
  EXPECT_EQ(channel.Next(kWait), 6);
  EXPECT_EQ(Notify(reader, channel, 6, kArrival), 0);  // armed again: nothing new to announce
  EXPECT_EQ(channel.Next(kNone), -1);
  EXPECT_EQ(Read(reader), "w");
  pf::close(writer);
  pf::close(reader);
}

TEST_F(BrumelTest, WriterOfAFullQueueIsWokenWhenRoomAppears) {
  int reader = OpenReader("full", 2);
  ASSERT_GE(reader, 0);
  int writer = OpenWriter("full");
  ASSERT_GE(writer, 0);
  svtest::PulseChannel channel;
  ASSERT_TRUE(channel.ok());
  // With room the pulse comes at once.
  ASSERT_EQ(Notify(writer, channel, 9, kRoom), 0);
  EXPECT_EQ(channel.Next(kWait), 9);

  ASSERT_EQ(Write(writer, "a"), 1);
  ASSERT_EQ(Write(writer, "b"), 1);
  ASSERT_EQ(Write(writer, "c"), -1);
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(Notify(writer, channel, 9, kRoom), 0);
  EXPECT_EQ(channel.Next(kNone), -1);
  EXPECT_EQ(Read(reader), "a");
  EXPECT_EQ(channel.Next(kWait), 9);
  EXPECT_EQ(Write(writer, "c"), 1);
  EXPECT_EQ(Read(reader), "b");
  EXPECT_EQ(channel.Next(kNone), -1) << "the room pulse is sent once per arming";
  pf::close(writer);
  pf::close(reader);
}

TEST_F(BrumelTest, BadDeviceRequestsAreRefused) {
  int reader = OpenReader("devctl");
  ASSERT_GE(reader, 0);
  int writer = OpenWriter("devctl");
  ASSERT_GE(writer, 0);
  svtest::PulseChannel channel;
  EXPECT_EQ(Notify(reader, channel, 1, 7), EINVAL);
  EXPECT_EQ(Notify(writer, channel, 1, kArrival), EBADF);  // only the reader hears arrivals
  EXPECT_EQ(Notify(reader, channel, 1, kRoom), EBADF);     // a read-only reader never writes
  uint8_t block[20] = {};
  EXPECT_EQ(pf::devctl(reader, kQueueNotify, block, 8, nullptr), EINVAL);
  block[16] = kArrival;  // an empty event cannot be armed
  EXPECT_EQ(pf::devctl(reader, kQueueNotify, block, sizeof block, nullptr), EINVAL);
  EXPECT_EQ(pf::devctl(reader, 0x80047A02, block, 4, nullptr), ENOTTY);
  pf::close(writer);
  pf::close(reader);
}

TEST_F(BrumelTest, QueueLivesAsLongAsItsReader) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  ASSERT_EQ(peer.Command("queue life 16"), "ok");
  int writer = OpenWriter("life");
  ASSERT_GE(writer, 0);
  EXPECT_EQ(Write(writer, "for the peer"), 12);
  EXPECT_EQ(OpenReader("life"), -1);
  EXPECT_EQ(errno, EBUSY) << "a live reader keeps its queue";
  EXPECT_EQ(pf::open(Path("life").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES) << "only its reader reads it";

  ASSERT_TRUE(peer.End());
  EXPECT_EQ(OpenWriter("life"), -1);
  EXPECT_EQ(errno, ENOENT);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Write(writer, "x") >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Write(writer, "x"), -1);
  EXPECT_EQ(errno, EPIPE);
  pf::close(writer);
  // The name is free again, for a new and empty queue.
  int reader = OpenReader("life");
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Read(reader), Error(ENOMSG));
  pf::close(reader);
}

TEST_F(BrumelTest, ReaderThatReopensFindsItsMessages) {
  int reader = OpenReader("reopen");
  ASSERT_GE(reader, 0);
  int writer = OpenWriter("reopen");
  ASSERT_EQ(Write(writer, "kept"), 4);
  pf::close(reader);
  reader = OpenReader("reopen");
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Read(reader), "kept");
  pf::close(writer);
  pf::close(reader);
}

// The reader ended while a child still holds its descriptor: the queue goes all the same.
TEST_F(BrumelTest, QueueOfAnEndedReaderGoesAlthoughItsDescriptorLivesOn) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  ASSERT_EQ(peer.Command("queue orphaned 16"), "ok");
  ASSERT_EQ(peer.Command("orphan"), "ok");
  ASSERT_TRUE(peer.Exited());
  EXPECT_EQ(OpenWriter("orphaned"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(peer.End());
}

TEST_F(BrumelTest, SecondServerOnTheNodeIsRefusedAndSigtermStops) {
  std::string out;
  EXPECT_EQ(svtest::ServerProcess::Run(svtest::Program("servers/brumel"), {}, node_.path(), &out),
            1);
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_EQ(pf::open(Path("any").c_str(), O_RDONLY | O_CREAT), -1);
}

TEST(BrumelCommandLine, HelpBadOptionsAndNodeOption) {
  svtest::TempDir node, other;
  {
    // --node wins over the environment.
    svtest::ServerProcess server;
    ASSERT_TRUE(
        server.Start(svtest::Program("servers/brumel"), {"--node", other.path()}, node.path()))
        << server.error();
    svtest::UseNode(other.path());
    int fd = OpenReader("here");
    EXPECT_GE(fd, 0) << std::strerror(errno);
    pf::close(fd);
    svtest::UseNode(node.path());
    EXPECT_EQ(OpenReader("here"), -1);
    EXPECT_EQ(server.Stop(), 0);
  }
  std::string out;
  EXPECT_EQ(
      svtest::ServerProcess::Run(svtest::Program("servers/brumel"), {"--help"}, node.path(), &out),
      0);
  EXPECT_NE(out.find("usage: brumel"), std::string::npos);
  EXPECT_EQ(
      svtest::ServerProcess::Run(svtest::Program("servers/brumel"), {"--node"}, node.path(), &out),
      2);
  for (const char *bad : {"5", "1048575", "many", ""}) {
    EXPECT_EQ(svtest::ServerProcess::Run(svtest::Program("servers/brumel"), {"--max-bytes", bad},
                                         node.path(), &out),
              2)
        << bad;
  }
}

// With --max-bytes all queues together hold at most that many bytes: the writes beyond it are
// refused with EAGAIN, and a read makes room again.
TEST(BrumelLimit, AllQueuesTogetherHoldAtMostTheLimit) {
  svtest::TempDir node;
  svtest::ServerProcess server;
  ASSERT_TRUE(
      server.Start(svtest::Program("servers/brumel"), {"--max-bytes", "1048576"}, node.path()))
      << server.error();
  svtest::UseNode(node.path());
  const int a = OpenQueue("a", O_RDWR | O_CREAT, 1000);
  const int b = OpenQueue("b", O_RDWR | O_CREAT, 1000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string chunk(100000, 'c');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(a, chunk), 100000) << i;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(b, chunk), 100000) << i;
  EXPECT_EQ(Write(b, chunk), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(Write(a, std::string(48577, 'x')), -1);
  EXPECT_EQ(Write(a, std::string(48576, 'x')), 48576);  // exactly the limit
  EXPECT_EQ(Read(a, chunk.size()), chunk);
  EXPECT_EQ(Write(b, chunk), 100000);
  pf::close(a);
  pf::close(b);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

namespace {

// A reader that names another process's channel in its arrival event gets nothing sent there:
// the queue server's pulses reach only the requesting process's own channels.
TEST_F(BrumelTest, ArrivalPulsesGoOnlyToTheReadersOwnChannels) {
  svtest::Peer peer;
  ASSERT_TRUE(peer.Start(node_.path()));
  svtest::PulseChannel mine;
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(peer.Command("queue foreign 16"), "ok");
  const std::string arm = peer.Command("arm foreign " + std::to_string(getpid()) + " " +
                                       std::to_string(mine.chid()) + " 7");
  EXPECT_TRUE(arm == "ok" || arm.rfind("error", 0) == 0) << arm;
  int writer = OpenWriter("foreign");
  ASSERT_GE(writer, 0);
  ASSERT_EQ(Write(writer, "m"), 1);
  EXPECT_EQ(mine.Next(kNone), -1) << "a pulse reached a channel of another process";
  pf::close(writer);
  EXPECT_TRUE(peer.End());
}

}  // namespace
