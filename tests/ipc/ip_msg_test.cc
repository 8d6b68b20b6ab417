/*
 * Checks message buffers from creation through framing and growth to refusal. IP_MsgBrevan and
 * IP_MsgRaw frame bytes handed to them, while IP_MsgLisp formats its text straight into a message;
 * both write the same 22-byte header in front of the data. Capacity counts data bytes only, and
 * size is capacity plus a fixed overhead of 23. The failure tests share one rule: a refused call
 * returns -1 or null, sets errno where that is checked, and leaves the earlier message's header as
 * it was.
 */
#include "ipc/ip_msg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/ipc/heap_limit.h"
#include "tests/ipc/msg_ptr.h"

namespace {

// Sets IP_MSG_DEFAULT_SIZE for one test and restores the earlier state.
class DefaultSizeEnv {
 public:
  // The old value is copied into a string, since the pointer from getenv may no longer be valid
  // after setenv. had_ keeps an unset variable apart from an empty one, so the destructor can
  // restore either state.
  explicit DefaultSizeEnv(const char *value) {
    const char *old = getenv("IP_MSG_DEFAULT_SIZE");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv("IP_MSG_DEFAULT_SIZE", value, 1);
    } else {
      unsetenv("IP_MSG_DEFAULT_SIZE");
    }
  }
  ~DefaultSizeEnv() {
    if (had_) {
      setenv("IP_MSG_DEFAULT_SIZE", old_.c_str(), 1);
    } else {
      unsetenv("IP_MSG_DEFAULT_SIZE");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

using ql_test::MsgPtr;

MsgPtr Create(int capacity, int fixed = 0) {
  return MsgPtr(IP_MsgCreate(nullptr, capacity, fixed));
}

// The number's prefix picks its base: 0x100 is hexadecimal 256 and 010 is octal 8. Parsing stops
// at the first character that does not fit, so 12xyz gives 12 and abc gives 0. Results above 65400
// are cut to 65400, even when the text overflows, and -5 falls back to 4096.
TEST(IpMsg, DefaultSizeFromEnvironment) {
  struct Case {
    const char *value;
    int expected;
  } cases[] = {
      {nullptr, 8192},
      {"0x100", 256},
      {"010", 8},
      {"-5", 4096},
      {"100000", 65400},
      {"65400", 65400},
      {"65401", 65400},
      {"abc", 0},
      {"0", 0},
      {"12xyz", 12},
      {"99999999999999999999", 65400},
  };
  for (const Case &c : cases) {
    DefaultSizeEnv env(c.value);
    EXPECT_EQ(IP_MsgDefaultSize(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(IpMsg, CreateSizes) {
  // Capacity 0 asks for the default size, so the variable is unset here to get the built-in 8192;
  // the size is then 8192 + 23 = 8215.
  DefaultSizeEnv env(nullptr);
  MsgPtr def = Create(0);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->capacity, 8192);
  EXPECT_EQ(def->size, 8215);
  EXPECT_EQ(def->flags, IP_MSG_OWNED | IP_MSG_RESIZABLE);
  MsgPtr small = Create(64);
  EXPECT_EQ(small->size, 87);
  MsgPtr fixed = Create(64, 1);
  EXPECT_EQ(fixed->flags, IP_MSG_OWNED);
  for (int i = 0; i < small->size; i++) ASSERT_EQ(small->header[i], 0) << i;
}

TEST(IpMsg, CreateCopiesImage) {
  char image[16];
  for (int i = 0; i < 16; i++) image[i] = static_cast<char>(i + 1);
  // The image is laid down from the start of the header, not the data area. These 16 bytes do not
  // even fill the 22-byte header, and the byte after them stays zero.
  MsgPtr m(IP_MsgCreate(image, 16, 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(memcmp(m->header, image, 16), 0);
  EXPECT_EQ(m->header[16], 0);
}

TEST(IpMsg, CreateRefusesImpossibleCapacity) {
  errno = 0;
  EXPECT_EQ(IP_MsgCreate(nullptr, -1, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(IpMsg, HeaderIsLittleEndianAtItsOffsets) {
  MsgPtr m = Create(64);
  IP_HeaderSetSender(m->header, 0x01020304, 0x05060708, 0x090A0B0C);
  ASSERT_EQ(IP_MsgBrevan(m.get(), "abc", 3, 0x1234, -2), 0);
  // Low byte first: magic at 0, type at 2, length at 4, sender node at 8, pid at 12, channel at
  // 16, status at 20. The node bytes are zero although 0x01020304 was set, because framing clears
  // them, and status -2 becomes FE FF.
  const unsigned char expected[22] = {0x01, 0x17, 0x34, 0x12, 3,    0,    0,    0,
                                      0,    0,    0,    0,    0x08, 0x07, 0x06, 0x05,
                                      0x0C, 0x0B, 0x0A, 0x09, 0xFE, 0xFF};
  EXPECT_EQ(memcmp(m->header, expected, 22), 0);
  EXPECT_EQ(memcmp(IP_MsgData(m.get()), "abc", 3), 0);
  EXPECT_EQ(IP_HeaderMagic(m->header), IP_MSG_MAGIC);
  EXPECT_EQ(IP_HeaderType(m->header), 0x1234);
  EXPECT_EQ(IP_HeaderLength(m->header), 3u);
  EXPECT_EQ(IP_HeaderSenderNd(m->header), 0);
  EXPECT_EQ(IP_HeaderSenderPid(m->header), 0x05060708);
  EXPECT_EQ(IP_HeaderSenderChid(m->header), 0x090A0B0C);
  EXPECT_EQ(IP_HeaderStatus(m->header), -2);
}

TEST(IpMsg, BrevanTypeAndStatus) {
  struct Case {
    int type, status;
    uint16_t want_type;
    int16_t want_status;
  } cases[] = {
      {0, 0, IP_MSG_RAW, 0},     {11, 0, 11, 0}, {0, -1, IP_MSG_RAW, -1},
      {0, 65536, IP_MSG_RAW, 0}, {8, 1, 8, 1},
  };
  MsgPtr m = Create(64);
  // Type 0 is replaced by IP_MSG_RAW, other types pass through. The status keeps its low 16 bits,
  // so 65536 is stored as 0.
  for (const Case &c : cases) {
    ASSERT_EQ(IP_MsgBrevan(m.get(), "x", 1, c.type, c.status), 0);
    EXPECT_EQ(IP_HeaderType(m->header), c.want_type);
    EXPECT_EQ(IP_HeaderStatus(m->header), c.want_status);
  }
}

TEST(IpMsg, BrevanClearsSenderNodeOnly) {
  MsgPtr m = Create(64);
  IP_HeaderSetSender(m->header, 9, 4711, 2);
  ASSERT_EQ(IP_MsgRaw(m.get(), "hello", 5), 0);
  EXPECT_EQ(IP_HeaderSenderNd(m->header), 0);
  EXPECT_EQ(IP_HeaderSenderPid(m->header), 4711);
  EXPECT_EQ(IP_HeaderSenderChid(m->header), 2);
}

TEST(IpMsg, UnsupportedReplyOccupies34Bytes) {
  MsgPtr m = Create(64);
  // The 12 bytes are 11 letters and the terminator, so the whole reply is 22 + 12 = 34 bytes.
  ASSERT_EQ(IP_MsgBrevan(m.get(), "Unsupported", 12, 0, 1), 0);
  EXPECT_EQ(IP_HeaderLength(m->header), 12u);
  EXPECT_EQ(IP_MSG_HEADER_SIZE + static_cast<int>(IP_HeaderLength(m->header)), 34);
  EXPECT_STREQ(IP_MsgData(m.get()), "Unsupported");
  EXPECT_EQ(IP_HeaderStatus(m->header), 1);
}

TEST(IpMsg, BrevanGrowsOnlyPastCapacity) {
  std::string data(65, 'd');
  MsgPtr m = Create(64);
  ASSERT_EQ(IP_MsgRaw(m.get(), data.data(), 64), 0);
  EXPECT_EQ(m->capacity, 64);
  // One byte too many grows the buffer to exactly what is needed, 65, and not to a doubled size as
  // IP_MsgLisp does.
  ASSERT_EQ(IP_MsgRaw(m.get(), data.data(), 65), 0);
  EXPECT_EQ(m->capacity, 65);
  EXPECT_EQ(m->size, 88);
  EXPECT_EQ(memcmp(IP_MsgData(m.get()), data.data(), 65), 0);
}

TEST(IpMsg, BrevanOverlappingDataIsMoved) {
  MsgPtr m = Create(64);
  memcpy(IP_MsgData(m.get()), "0123456789", 10);
  // Data that starts inside the data area and overlaps its destination.
  ASSERT_EQ(IP_MsgRaw(m.get(), IP_MsgData(m.get()) + 2, 8), 0);
  EXPECT_EQ(memcmp(IP_MsgData(m.get()), "23456789", 8), 0);
  // Data inside the header region, framed into a buffer that has to grow first.
  MsgPtr small = Create(4);
  // The source bytes lie across the sender fields that framing writes near, and 8 bytes exceed the
  // capacity of 4, so the storage holding the source has to grow during the call.
  memcpy(small->header + 10, "ABCDEFGH", 8);
  ASSERT_EQ(IP_MsgRaw(small.get(), small->header + 10, 8), 0);
  EXPECT_EQ(small->capacity, 8);
}

TEST(IpMsg, FixedBufferRefusesToGrowAndKeepsMessage) {
  MsgPtr m = Create(8, 1);
  ASSERT_EQ(IP_MsgRaw(m.get(), "keepme", 7), 0);
  errno = 0;
  EXPECT_EQ(IP_MsgResize(m.get(), 16), -1);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  // 13 bytes do not fit in 8. The refusal has to come before any header field is written, or the
  // length would no longer read 7.
  EXPECT_EQ(IP_MsgRaw(m.get(), "far too long", 13), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(m->capacity, 8);
  EXPECT_EQ(IP_HeaderLength(m->header), 7u);
  EXPECT_STREQ(IP_MsgData(m.get()), "keepme");
}

TEST(IpMsg, FailedResizeKeepsStorageAndMessage) {
  if (ql_test::HeapLimitUnavailable()) GTEST_SKIP() << "address space cap clashes with ASan";
  MsgPtr m = Create(16);
  ASSERT_EQ(IP_MsgRaw(m.get(), "payload", 8), 0);
  static char big[100];
  // The message is made before the fork, so the child works on its own copy. The checks are joined
  // into one bool because only the child's exit status gets back to the parent.
  EXPECT_TRUE(ql_test::WithHeapExhausted([&] {
    char *before = m->header;
    errno = 0;
    return IP_MsgResize(m.get(), 1 << 20) == -1 && errno == ENOMEM && m->header == before &&
           m->capacity == 16 && m->size == 16 + IP_MSG_OVERHEAD &&
           strcmp(IP_MsgData(m.get()), "payload") == 0 &&
           IP_MsgRaw(m.get(), big, sizeof big) == -1 && IP_HeaderLength(m->header) == 8;
  }));
}

TEST(IpMsg, CreateWithoutMemoryReturnsNull) {
  if (ql_test::HeapLimitUnavailable()) GTEST_SKIP() << "address space cap clashes with ASan";
  EXPECT_TRUE(ql_test::WithHeapExhausted([] {
    errno = 0;
    return IP_MsgCreate(nullptr, 64, 0) == nullptr && errno == ENOMEM;
  }));
  // The heap is not used up here: 1 GiB is over the child's 512 MiB address-space cap, so the
  // request fails by its size alone.
  EXPECT_TRUE(ql_test::WithHeapExhausted(
      [] {
        errno = 0;
        return IP_MsgCreate(nullptr, 1 << 30, 0) == nullptr && errno == ENOMEM;
      },
      false));
}

TEST(IpMsg, ResizeRefusesNegativeCapacity) {
  MsgPtr m = Create(16);
  errno = 0;
  EXPECT_EQ(IP_MsgResize(m.get(), -3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(m->capacity, 16);
}

TEST(IpMsg, ResizeKeepsContents) {
  MsgPtr m = Create(16);
  ASSERT_EQ(IP_MsgRaw(m.get(), "0123456789abcdef", 16), 0);
  ASSERT_EQ(IP_MsgResize(m.get(), 4), 0);
  // Shrinking is allowed too: 4 + 23 = 27, and the first 4 data bytes survive.
  EXPECT_EQ(m->size, 27);
  EXPECT_EQ(memcmp(IP_MsgData(m.get()), "0123", 4), 0);
}

TEST(IpMsg, LispGrowsByDoubling) {
  std::string format(100, 'p');
  MsgPtr m = Create(64);
  ASSERT_EQ(IP_MsgLisp(m.get(), 0, format.c_str()), 0);
  // 100 characters and the terminator need 101 bytes, so 64 doubles once to 128. The recorded
  // length counts the terminator.
  EXPECT_EQ(m->capacity, 128);
  EXPECT_EQ(IP_HeaderType(m->header), IP_MSG_LISP);
  EXPECT_EQ(IP_HeaderLength(m->header), 101u);
  EXPECT_EQ(std::string(IP_MsgData(m.get())), format);
}

TEST(IpMsg, LispFormatsDirectives) {
  MsgPtr m = Create(64);
  // %a inserts the text bare, %s puts it in double quotes, and %d prints a decimal number.
  ASSERT_EQ(IP_MsgLisp(m.get(), 3, "(report %a %s %d)", "pt", "a b", 7), 0);
  EXPECT_STREQ(IP_MsgData(m.get()), "(report pt \"a b\" 7)");
  EXPECT_EQ(IP_HeaderLength(m->header), strlen("(report pt \"a b\" 7)") + 1);
  EXPECT_EQ(IP_HeaderStatus(m->header), 3);
}

TEST(IpMsg, LispOnZeroCapacityGrowsFirst) {
  DefaultSizeEnv env("0");
  MsgPtr m = Create(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capacity, 0);
  ASSERT_EQ(IP_MsgLisp(m.get(), 0, "(count)"), 0);
  // Doubling 0 would stay at 0, so growth from an empty buffer starts at 64.
  EXPECT_EQ(m->capacity, 64);
  EXPECT_STREQ(IP_MsgData(m.get()), "(count)");
}

TEST(IpMsg, LispBadDirectiveLeavesHeader) {
  MsgPtr m = Create(64);
  ASSERT_EQ(IP_MsgRaw(m.get(), "old", 4), 0);
  // Standard output stays redirected until GetCapturedStdout is called, so the two calls must
  // remain paired even though the text is dropped.
  testing::internal::CaptureStdout();
  EXPECT_EQ(IP_MsgLisp(m.get(), 0, "(bad %x)"), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(IP_HeaderType(m->header), IP_MSG_RAW);
  EXPECT_EQ(IP_HeaderLength(m->header), 4u);
}

TEST(IpMsg, LispOnFixedBufferThatCannotGrowFails) {
  MsgPtr m = Create(8, 1);
  ASSERT_EQ(IP_MsgRaw(m.get(), "old", 4), 0);
  errno = 0;
  // The text needs 25 bytes with its terminator, and a fixed buffer of 8 cannot grow to hold it.
  EXPECT_EQ(IP_MsgLisp(m.get(), 0, "(a long expression text)"), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(IP_HeaderLength(m->header), 4u);
}

}  // namespace
