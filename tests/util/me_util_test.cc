/*
 * Exercises the allocation wrappers through the pointers they return and the bytes behind them:
 * null input, zero filling, growth, refused sizes and string copies. The tests free what they
 * obtain through the same wrappers. The last one allocates and frees once more before it reads the
 * global counters, which must still be zero.
 */
#include "util/me_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Stops at the first non-zero byte; a size of zero or less reads nothing and gives true.
bool AllZero(const void *block, int32_t size) {
  const auto *bytes = static_cast<const unsigned char *>(block);
  for (int32_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(Allocation, NullBlocks) {
  ME_Free(nullptr);

  void *block = ME_Realloc(nullptr, 16);
  ASSERT_NE(block, nullptr);
  memset(block, 0xAB, 16);
  ME_Free(block);

  void *zeroed = ME_ZRealloc(nullptr, 64);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(AllZero(zeroed, 64));
  ME_Free(zeroed);
}

TEST(Allocation, ZeroFilledMalloc) {
  void *block = ME_ZMalloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, 100));
  ME_Free(block);
}

TEST(Allocation, ZReallocKeepsTheOldBytes) {
  auto *block = static_cast<unsigned char *>(ME_ZMalloc(8));
  ASSERT_NE(block, nullptr);
  // The values run from 1 to 8, none of them zero, so an old byte lost to the zero filling would
  // differ below.
  for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(i + 1);
  block = static_cast<unsigned char *>(ME_ZRealloc(block, 16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], i + 1);
  ME_Free(block);
}

TEST(Allocation, NegativeSizeFails) {
  EXPECT_EQ(ME_Malloc(-1), nullptr);
  EXPECT_EQ(ME_ZMalloc(-8), nullptr);
  void *block = ME_Malloc(4);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ME_Realloc(block, -1), nullptr);
  ME_Free(block);  // the failed reallocation left it as it was
}

TEST(Strsav, CopiesTheTextWithItsTerminator) {
  for (const char *text : {"", "a", "Ferolt_14_0117"}) {
    char *copy = ME_Strsav(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    ME_Free(copy);
  }
}

TEST(Counters, StayZero) {
  ME_Free(ME_Strsav("x"));
  ME_Free(ME_Realloc(ME_Malloc(4), 8));
  for (int32_t counter : {ME_Total, ME_Nallocs, ME_Nreallocs, ME_Hiwater, ME_Freed, ME_Nfrees,
                          ME_Urealloc, ME_Trealloc}) {
    EXPECT_EQ(counter, 0);
  }
}

}  // namespace
