/*
 * Pins the text for each status code and the behaviour of the replaceable error reporter. The
 * codes are compared from a table that also goes below zero and to both ends of the 32-bit range.
 * The reporter is reached through the global function pointer ST_Errorf, which one test swaps and
 * then puts back.
 */
#include "util/st_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(StatusName, EveryCode) {
  struct Case {
    int32_t code;
    const char *text;
  } const cases[] = {
      {0, "No error"},
      {1, "Error"},
      {2, "No such task"},
      {3, "No message available"},
      {4, "Action would block"},
      {5, "Action was interrupted"},
      {6, "Queue is full"},
      {7, "Point is locked"},
      {8, "Insufficient security level"},
      {9, "Point does not exist"},
      {10, "Value change was insignificant"},
      {11, "Unknown error"},
      {12, "Target task has no queue, or queue server is absent"},
      {13, "Command not found or syntax error"},
      {14, "Reply complete"},
      {15, "Unknown status"},
      {16, "Unknown status"},
      {17, "Unknown status"},
      {18, "Unknown status"},
      {19, "Unknown status"},
      {20, "Point exists"},
      {21, "Unknown status"},
      {-1, "Unknown status"},
      {INT32_MIN, "Unknown status"},
      {INT32_MAX, "Unknown status"},
  };
  for (const Case &c : cases) EXPECT_STREQ(ST_StatusName(c.code), c.text) << c.code;
}

TEST(ErrorReporter, DefaultWritesWhatPrintfWould) {
  char expected[64];
  // The expected text comes from the C library with the same format and arguments, here "status 9
  // of T1: 0.50".
  snprintf(expected, sizeof expected, "status %d of %s: %.2f", 9, "T1", 0.5);
  testing::internal::CaptureStdout();
  const int result = ST_DefaultError("status %d of %s: %.2f", 9, "T1", 0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(result, 0);
}

std::string Reported;
// Keeps the format unexpanded and returns 7, a value the default reporter does not give in the
// test above.
int RecordError(const char *format, ...) {
  Reported = format;
  return 7;
}

TEST(ErrorReporter, CanBeReplaced) {
  EXPECT_EQ(ST_Errorf, &ST_DefaultError);
  ST_Errorf = RecordError;
  EXPECT_EQ(ST_Errorf("x %d", 1), 7);
  EXPECT_EQ(Reported, "x %d");
  // The pointer is shared by the whole process, so a later call would otherwise still reach
  // RecordError.
  ST_Errorf = ST_DefaultError;
}

}  // namespace
