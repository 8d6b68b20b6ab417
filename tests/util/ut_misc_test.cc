/*
 * Checks the string, clock and number helpers against fixed inputs, most of them held in tables of
 * cases that one loop runs through. The splitting helpers write into the text they are given, so
 * those tests work on writable arrays or copies, never on literals. Outputs start at values that a
 * correct result cannot have, which shows whether a call wrote them.
 */
#include "util/ut_misc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The expected values are the first byte, taken as unsigned, plus the length, modulo 256: 300
// times 'a' gives 97 + 300 = 397, less 256 is 141, and "\xff" gives 255 + 1, which wraps to 0.
TEST(StringHash, FirstBytePlusLength) {
  const std::string long_text(300, 'a');
  struct Case {
    const char *text;
    int32_t hash;
  } const cases[] = {
      {"", 0}, {"a", 98}, {"ab", 99}, {long_text.c_str(), 141}, {"\xff", 0}, {"\x80xyz", 132},
  };
  for (const Case &c : cases) EXPECT_EQ(UT_StringHash(c.text), c.hash) << c.text;
}

TEST(StringComparators, OrderAsStrcmp) {
  EXPECT_LT(UT_HashStringComp("abc", "abd"), 0);
  EXPECT_EQ(UT_HashStringComp("abc", "abc"), 0);
  EXPECT_GT(UT_HashStringComp("b", "abc"), 0);

  const char *texts[] = {"pear", "apple", "", "apples", "Zebra", "apple"};
  // qsort passes pointers to the array's elements, so this comparator receives the address of each
  // char pointer, while UT_HashStringComp above takes the strings themselves. Byte order puts
  // "Zebra" before "apple".
  qsort(texts, 6, sizeof texts[0], UT_HashStringSort);
  const std::vector<std::string> sorted(texts, texts + 6);
  const std::vector<std::string> expected = {"", "Zebra", "apple", "apple", "apples", "pear"};
  EXPECT_EQ(sorted, expected);
}

TEST(StringFields, SplitsUpToTheMaximum) {
  struct Case {
    const char *text;
    int32_t max;
    std::vector<std::string> fields;
    const char *rest;  // text after the last field's terminator, or null when all was split
  } const cases[] = {
      {",a,,b,c,", 8, {"a", "b", "c"}, nullptr},
      {",a,,b,c,", 2, {"a", "b"}, "c,"},
      {",,,", 8, {}, nullptr},
      {"", 8, {}, nullptr},
      {"one", 1, {"one"}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " max " + std::to_string(c.max));
    // A fresh copy for each case, as the fields point into this buffer and end at terminators
    // written over its separators.
    std::string text = c.text;
    char *fields[8] = {};
    int32_t count = -1;
    EXPECT_EQ(UT_StringFields(text.data(), ",", c.max, &count, fields), 0);
    // Stops the test on a wrong count, before the loop below could index past the expected fields.
    ASSERT_EQ(count, static_cast<int32_t>(c.fields.size()));
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(fields[i], c.fields[i]);
    if (c.rest != nullptr) {
      // With a maximum of 2, the comma after "b" becomes its terminator and the text behind it
      // stays "c,", unsplit.
      EXPECT_STREQ(fields[count - 1] + strlen(fields[count - 1]) + 1, c.rest);
    }
  }
}

TEST(StringFields, MaximumBelowOneTouchesNothing) {
  for (int32_t max : {0, -1}) {
    char text[] = "a,b";
    char *fields[1] = {};
    int32_t count = -1;
    EXPECT_EQ(UT_StringFields(text, ",", max, &count, fields), 0);
    // The count is still set to 0, although the text and the field array stay as they were.
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(text, "a,b");
    EXPECT_EQ(fields[0], nullptr);
  }
}

TEST(Tokenizer, SkipsEmptyFieldsAndKeepsItsOwnPosition) {
  char mine[] = "::x::y:";
  char theirs[] = "1 2 3";
  std::vector<std::string> got;
  char *own = strtok(theirs, " ");
  got.emplace_back(own);
  for (char *field = strtok_ok(mine, ":"); field != nullptr; field = strtok_ok(nullptr, ":")) {
    got.emplace_back(field);
    // The caller's own strtok split goes on undisturbed in between.
    own = strtok(nullptr, " ");
    if (own != nullptr) got.emplace_back(own);
  }
  const std::vector<std::string> expected = {"1", "x", "2", "y", "3"};
  EXPECT_EQ(got, expected);
  // Asking again after the end gives null again.
  EXPECT_EQ(strtok_ok(nullptr, ":"), nullptr);
}

TEST(Clock, ReadsTheRealTimeClock) {
  const time_t before = time(nullptr);
  uint32_t seconds = 0;
  // One above the largest valid nanosecond count, so the last check fails if the call leaves it
  // unwritten.
  uint32_t nanoseconds = 1000000000;
  EXPECT_EQ(UT_ClockGetTime(&seconds, &nanoseconds), 0);
  const time_t after = time(nullptr);
  EXPECT_GE(seconds, static_cast<uint32_t>(before));
  EXPECT_LE(seconds, static_cast<uint32_t>(after) + 1);  // time() may lag by a tick
  EXPECT_LT(nanoseconds, 1000000000u);
}

}  // namespace

namespace {

// Only a sign and digits make a number: white space, a bare sign or trailing bytes are refused
// and leave the output as it was.
TEST(ParseLong, TakesOnlyAWholeNumberInRange) {
  // The twenty nines exceed a 64-bit long, and a conversion that clamps to LONG_MAX would pass the
  // range check, so overflow must be detected separately. The last case needs a long wider than 32
  // bits.
  struct Case {
    const char *text;
    long min, max;
    bool ok;
    long value;
  } const cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"-5", -10, 10, true, -5},
      {"+7", 0, 10, true, 7},
      {"11", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"", 0, 10, false, 0},
      {nullptr, 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"-", -10, 10, false, 0},
      {"+", 0, 10, false, 0},
      {"0x10", 0, 100, false, 0},
      {"1e3", 0, 10000, false, 0},
      {"99999999999999999999", 0, LONG_MAX, false, 0},
      {"4294967295", 0, 4294967295L, true, 4294967295L},
  };
  for (const Case &c : cases) {
    // No case expects 12345, so finding it afterwards shows that a refused text left the output
    // alone.
    long out = 12345;
    EXPECT_EQ(UT_ParseLong(c.text, c.min, c.max, &out), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(out, c.ok ? c.value : 12345) << (c.text ? c.text : "null");
  }
}

}  // namespace
