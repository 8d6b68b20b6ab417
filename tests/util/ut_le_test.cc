#include "util/ut_le.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Each value lands least significant byte first, at any alignment, and reads back unchanged.
TEST(LittleEndian, ByteOrderAndRoundTrip) {
  uint8_t buf[1 + 8];
  uint8_t *at = buf + 1;  // deliberately misaligned

  memset(buf, 0xAA, sizeof buf);
  UT_PutLE16(at, 0x1234);
  const uint8_t le16[] = {0x34, 0x12, 0xAA};
  EXPECT_EQ(memcmp(at, le16, sizeof le16), 0);
  EXPECT_EQ(UT_GetLE16(at), 0x1234);

  memset(buf, 0xAA, sizeof buf);
  UT_PutLE32(at, 0x89ABCDEFu);
  const uint8_t le32[] = {0xEF, 0xCD, 0xAB, 0x89, 0xAA};
  EXPECT_EQ(memcmp(at, le32, sizeof le32), 0);
  EXPECT_EQ(UT_GetLE32(at), 0x89ABCDEFu);

  UT_PutLE64(at, 0x0123456789ABCDEFull);
  const uint8_t le64[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(memcmp(at, le64, sizeof le64), 0);
  EXPECT_EQ(UT_GetLE64(at), 0x0123456789ABCDEFull);
  EXPECT_EQ(buf[0], 0xAA);  // nothing written before the field

  // High bits survive: no sign extension from a byte or a half.
  UT_PutLE64(at, 0xFFFF8000FF80FFFFull);
  EXPECT_EQ(UT_GetLE64(at), 0xFFFF8000FF80FFFFull);
  EXPECT_EQ(UT_GetLE32(at + 4), 0xFFFF8000u);
  EXPECT_EQ(UT_GetLE16(at + 2), 0xFF80);
}

}  // namespace
