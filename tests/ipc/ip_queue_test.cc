/*
 * Checks how queue names become paths under /dev/brumel and how messages pass through a queue that
 * is opened twice, once with O_CREAT for reading and once with O_WRONLY for writing. The path
 * tests need no server, while the tests that move messages start "brumel" first and open the
 * reader before the writer. Refusals show as -1 with an errno, which is cleared beforehand so that
 * a stale value cannot pass.
 */
#include "ipc/ip_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipc/ip_pulse.h"
#include "tests/ipc/node_fixture.h"

namespace {

TEST(IpQueuePath, Forms) {
  struct Case {
    const char *name;
    const char *path;
  } cases[] = {
      {"/abc/q", "/dev/brumel/abc/q"},
      {"q", "/dev/brumel/q"},
      {"sc/wait4711", "/dev/brumel/sc/wait4711"},
      {"..x/y..", "/dev/brumel/..x/y.."},
  };
  for (const Case &c : cases) {
    char path[IP_QUEUE_PATH_MAX];
    ASSERT_EQ(IP_QueuePath(path, sizeof path, c.name, 0), 0) << c.name;
    EXPECT_STREQ(path, c.path);
  }
  // Only the low 16 bits name the node.
  char path[IP_QUEUE_PATH_MAX];
  // 0x10000 has its low 16 bits all zero, so it counts as node 0 and gives the same path as above.
  ASSERT_EQ(IP_QueuePath(path, sizeof path, "q", 0x10000), 0);
  EXPECT_STREQ(path, "/dev/brumel/q");
}

TEST(IpQueuePath, Refusals) {
  // ".." is refused only as a whole path component: "a/.." fails here, while "..x/y.." passes in
  // the test above.
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"..", EINVAL},  {"../etc/passwd", EINVAL}, {"a/../../b", EINVAL},
      {"/..", EINVAL}, {"a/..", EINVAL},          {std::string(1013, 'q'), ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    char path[IP_QUEUE_PATH_MAX];
    errno = 0;
    EXPECT_EQ(IP_QueuePath(path, sizeof path, c.name.c_str(), 0), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  // The longest name that fits.
  char path[IP_QUEUE_PATH_MAX];
  // The 12 characters of "/dev/brumel/", 1011 of name and the terminator make 1024 bytes; the
  // refused 1013 would need 1026.
  EXPECT_EQ(IP_QueuePath(path, sizeof path, std::string(1011, 'q').c_str(), 0), 0);
  // Other nodes: the node name cannot be made.
  errno = 0;
  EXPECT_EQ(IP_QueuePath(path, sizeof path, "q", 3), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

class QueueTest : public ql_test::NodeTest {};

TEST_F(QueueTest, OpenRefusedWithoutServer) {
  errno = 0;
  EXPECT_EQ(IP_QueueOpen("q/x", 0, 0, O_WRONLY), -1);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(IP_QueueOpen("../x", 0, 0, O_CREAT), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(QueueTest, SizeDecidesHowManyMessagesFit) {
  StartServer("brumel");
  // A size of zero or less falls back to 16 messages; a positive size is taken as it is.
  struct Case {
    int size, fits;
  } cases[] = {{-5, 16}, {0, 16}, {100, 100}, {3, 3}};
  int n = 0;
  for (const Case &c : cases) {
    // A new name for each case, so messages left unread by one cannot take up room in the next.
    const std::string name = "q/size" + std::to_string(n++);
    int reader = IP_QueueOpen(name.c_str(), 0, c.size, O_CREAT);
    ASSERT_GE(reader, 0);
    int writer = IP_QueueOpen(name.c_str(), 0, 0, O_WRONLY);
    ASSERT_GE(writer, 0);
    for (int i = 0; i < c.fits; i++) ASSERT_EQ(IP_QueueWrite(writer, "m", 2), 2) << c.size;
    errno = 0;
    EXPECT_EQ(IP_QueueWrite(writer, "m", 2), -1) << c.size;
    EXPECT_EQ(errno, EAGAIN);
    IP_QueueClose(writer);
    IP_QueueClose(reader);
  }
}

TEST_F(QueueTest, WholeMessagesInOrderAndEmptyQueue) {
  StartServer("brumel");
  int reader = IP_QueueOpen("/abc/q", 0, 10, O_CREAT);
  ASSERT_GE(reader, 0);
  int writer = IP_QueueOpen("abc/q", 0, 0, O_WRONLY);  // the same queue
  ASSERT_GE(writer, 0);
  // The length counts the terminator (5 + 1 = 6), which is why the buffer can be compared as a
  // string after the read.
  EXPECT_EQ(IP_QueueWrite(writer, "first", 6), 6);
  EXPECT_EQ(IP_QueueWrite(writer, "second!", 8), 8);
  char buffer[64];
  EXPECT_EQ(IP_QueueRead(reader, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "first");
  EXPECT_EQ(IP_QueueRead(reader, buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "second!");
  errno = 0;
  EXPECT_EQ(IP_QueueRead(reader, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENOMSG);
  EXPECT_STREQ(IP_QueueStrerror(ENOMSG), strerror(ENOMSG));
  EXPECT_EQ(IP_QueueClose(writer), 0);
  EXPECT_EQ(IP_QueueClose(reader), 0);
}

TEST_F(QueueTest, WaitArmsArrivalPulse) {
  StartServer("brumel");
  int reader = IP_QueueOpen("q/armed", 0, 10, O_CREAT);
  ASSERT_GE(reader, 0);
  const int code = IP_PulseNew();
  // A planted value: a successful wait sets errno to 0 instead of leaving it alone.
  errno = 77;
  ASSERT_EQ(IP_QueueWait(reader, code, IP_QUEUE_COND_ARRIVAL), 0);
  EXPECT_EQ(errno, 0);
  int writer = IP_QueueOpen("q/armed", 0, 0, O_WRONLY);
  // The wait was armed once, before either write, and nothing is read between the writes; both
  // must still send a pulse.
  ASSERT_EQ(IP_QueueWrite(writer, "x", 2), 2);
  ASSERT_EQ(IP_QueueWrite(writer, "y", 2), 2);
  // One pulse per message, each with the code, on the process channel.
  char buffer[64];
  for (int i = 0; i < 2; i++) {
    // A result of 0 means that a pulse was received and not a message.
    ASSERT_EQ(pf::MsgReceive(IP_GetChannelID(), buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(IP_IsPulse(code, 0, buffer), 1);
  }
  // A bad descriptor: refused with the error number.
  errno = 0;
  EXPECT_EQ(IP_QueueWait(writer + 1000, code, 2), -1);
  EXPECT_NE(errno, 0);
  IP_QueueClose(writer);
  IP_QueueClose(reader);
}

}  // namespace
