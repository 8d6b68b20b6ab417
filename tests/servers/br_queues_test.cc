// Queue names as the queue server takes them from the rest of a path under /dev/brumel. The
// platform layer resolves "." and ".." before a path reaches the server, so the server's own
// refusal of ".." is checked here directly.
#include "servers/br_queues.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

TEST(QueueName, ComponentsAreCheckedAndJoined) {
  struct Case {
    std::string rest;
    int error;
    std::string name;
  } cases[] = {
      {"sc/wait4711", 0, "sc/wait4711"},
      {"abc/q", 0, "abc/q"},
      {"/abc//q/", 0, "abc/q"},
      {"./q", 0, "q"},
      {"a/../b", EINVAL, ""},
      {"..", EINVAL, ""},
      {"../etc", EINVAL, ""},
      {"a/..b", 0, "a/..b"},
      {"", EINVAL, ""},
      {"//", EINVAL, ""},
      {std::string(1011, 'n'), 0, std::string(1011, 'n')},
      {std::string(1012, 'n'), ENAMETOOLONG, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rest.substr(0, 40));
    std::string name;
    EXPECT_EQ(br::QueueName(c.rest, &name), c.error);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace

namespace {

using br::Notification;

// A store with its delivered events recorded, and the queue "q" of this process open for
// reading (opener 1) and writing (opener 2).
class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(size_t total = br::kDefaultTotalBytes)
      : store_([this](const Notification &n) { delivered_.push_back(n.event.code); }, total) {}
  void SetUp() override {
    me_ = sv::ProcessIdentify(getpid());
    ASSERT_EQ(store_.Open(kReader, "q", O_RDONLY | O_CREAT, me_), 0);
    ASSERT_EQ(store_.SetSize(kReader, 100), 0);
    ASSERT_EQ(store_.Open(kWriter, "q", O_WRONLY, me_), 0);
  }
  int Write(br::OpenerId opener, const std::string &text) {
    return store_.Write(opener,
                        std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  }
  static Notification Event(int code) {
    Notification n;
    n.event = pf::PulseEvent(1, 10, code, 0);
    return n;
  }

  static constexpr br::OpenerId kReader = 1, kWriter = 2;
  sv::ProcessId me_;
  std::vector<int> delivered_;
  br::QueueStore store_;
};

// A read shorter than the first message is refused and the message stays, whole, for a read
// that is long enough; no reader ever gets a cut message.
TEST_F(StoreTest, ShortReadIsRefusedAndTheMessageStays) {
  struct Case {
    size_t message, read;
    int error;
  } const cases[] = {
      {10, 10, 0},      {10, 11, 0},           {10, 9, EMSGSIZE},
      {1, 0, EMSGSIZE}, {4000, 600, EMSGSIZE}, {br::kMaxMessage, br::kMaxMessage, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.message) + " read with " + std::to_string(c.read));
    const std::string text(c.message, 'm');
    ASSERT_EQ(Write(kWriter, text), 0);
    ASSERT_EQ(Write(kWriter, "next"), 0);
    std::string got;
    EXPECT_EQ(store_.Read(kReader, c.read, &got), c.error);
    if (c.error != 0) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(store_.Read(kReader, c.message, &got), 0);
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(store_.Read(kReader, 100, &got), 0);
    EXPECT_EQ(got, "next");
    EXPECT_EQ(store_.total_bytes(), 0u);
  }
}

// A reader that arms its queue with another event (another pulse code) takes the pulses of
// the old one for someone else's: every waiting message is announced again with the new one.
TEST_F(StoreTest, ArmingAnotherEventAnnouncesWaitingMessagesAgain) {
  struct Case {
    const char *what;
    int code;
    br::OpenerId opener;
    std::vector<int> pulses;  // after the re-arm
  } const cases[] = {
      {"the same event: nothing new", 5, kReader, {}},
      {"another code: both again", 6, kReader, {6, 6}},
      {"another descriptor of the reader: both again", 5, 3, {5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(store_.Open(3, "q", O_RDONLY, me_), 0);
    ASSERT_EQ(store_.Notify(kReader, Event(5), br::kConditionArrival), 0);
    ASSERT_EQ(Write(kWriter, "a"), 0);
    ASSERT_EQ(Write(kWriter, "b"), 0);
    EXPECT_EQ(delivered_, (std::vector<int>{5, 5}));
    delivered_.clear();
    ASSERT_EQ(store_.Notify(c.opener, Event(c.code), br::kConditionArrival), 0);
    EXPECT_EQ(delivered_, c.pulses);
    std::string got;
    ASSERT_EQ(store_.Read(kReader, 10, &got), 0);
    ASSERT_EQ(store_.Read(kReader, 10, &got), 0);
    ASSERT_EQ(store_.Write(kWriter, {}), 0);
    EXPECT_EQ(store_.Notify(c.opener, Event(0), br::kConditionNone), 0);
    store_.Close(3);
    delivered_.clear();
  }
}

// A reader that closes its queue and then ends leaves its writers nothing to write to: while it
// runs the queue waits for it to open again, once it has ended a write, and a wait for room,
// get EPIPE, and the messages go with the queue. (Only the close of a descriptor after the end
// was noticed, or another queue's open, before.)
TEST_F(StoreTest, QueueGoesWhenItsReaderEndsAfterClosingIt) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);  // runs until the test lets it end
    _exit(0);
  }
  close(go[0]);
  const sv::ProcessId reader = sv::ProcessIdentify(child);
  ASSERT_EQ(store_.Open(10, "gone", O_RDONLY | O_CREAT, reader), 0);
  ASSERT_EQ(store_.Open(11, "gone", O_WRONLY, me_), 0);
  ASSERT_EQ(Write(11, "before"), 0);
  store_.Close(10);
  EXPECT_EQ(Write(11, "kept for its reopen"), 0);
  EXPECT_EQ(store_.Notify(11, Event(7), br::kConditionRoom), 0);
  EXPECT_EQ(delivered_, std::vector<int>{7});

  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Write(11, "after"), EPIPE);
  EXPECT_EQ(store_.Notify(11, Event(8), br::kConditionRoom), EPIPE);
  EXPECT_EQ(delivered_, std::vector<int>{7});
  EXPECT_EQ(store_.total_bytes(), 0u) << "its messages went with it";
  EXPECT_EQ(store_.Open(12, "gone", O_WRONLY, me_), ENOENT);
  store_.Close(11);
}

class LimitedStoreTest : public StoreTest {
 protected:
  LimitedStoreTest() : StoreTest(100) {}
};

// All queues together hold at most the limit: a write beyond it is refused and counted, and a
// writer waiting for room in another queue is woken when a read frees some.
TEST_F(LimitedStoreTest, AllQueuesTogetherHoldTheLimit) {
  ASSERT_EQ(store_.Open(3, "other", O_RDONLY | O_CREAT, me_), 0);
  ASSERT_EQ(store_.Open(4, "other", O_WRONLY, me_), 0);
  ASSERT_EQ(Write(kWriter, std::string(60, 'a')), 0);
  ASSERT_EQ(Write(4, std::string(40, 'b')), 0);
  struct Case {
    br::OpenerId writer;
    size_t size;
  } const refused[] = {{kWriter, 1}, {4, 1}, {4, 100}};
  for (const Case &c : refused) EXPECT_EQ(Write(c.writer, std::string(c.size, 'x')), EAGAIN);
  EXPECT_EQ(store_.refused(), 3u);
  EXPECT_EQ(store_.total_bytes(), 100u);

  ASSERT_EQ(store_.Notify(4, Event(9), br::kConditionRoom), 0);
  EXPECT_EQ(delivered_, std::vector<int>{}) << "no room anywhere yet";
  std::string got;
  ASSERT_EQ(store_.Read(kReader, 100, &got), 0);  // frees 60 bytes of the other queue's room
  EXPECT_EQ(delivered_, std::vector<int>{9});
  EXPECT_EQ(Write(4, std::string(60, 'c')), 0);
  EXPECT_EQ(store_.total_bytes(), 100u);
}

}  // namespace
