// The log line format: journal priorities, time stamps and level names, and what is no level.
#include "util/ut_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

TEST(UtLog, LinesTakeTheirOwnLevelOrTheirStreamsInEitherForm) {
  setenv("TZ", "UTC-1", 1);  // one hour east of UTC, no summer time
  tzset();
  const timespec at{1798113600, 123456789};  // 2026-12-24T12:00:00.123Z
  struct Case {
    const char *line;
    int default_level;
    bool journal;
    const char *expected;
  };
  const Case cases[] = {
      {"zorvek: ready", UT_LEVEL_ERR, true, "<3>zorvek: ready\n"},
      {UT_LOG_NOTICE "zorvek: ready", UT_LEVEL_ERR, true, "<5>zorvek: ready\n"},
      {UT_LOG_INFO "taken", UT_LEVEL_ERR, false, "2026-12-24T13:00:00.123+01:00 info taken\n"},
      {"cannot attach", UT_LEVEL_ERR, false, "2026-12-24T13:00:00.123+01:00 err cannot attach\n"},
      {UT_LOG_WARNING "gone", UT_LEVEL_INFO, false, "2026-12-24T13:00:00.123+01:00 warning gone\n"},
      {"<7>x", UT_LEVEL_INFO, false, "2026-12-24T13:00:00.123+01:00 debug x\n"},
      // Not a level: kept as text, with the stream's level.
      {"<9>x", UT_LEVEL_INFO, true, "<6><9>x\n"},
      {"<3", UT_LEVEL_INFO, true, "<6><3\n"},
      {"", UT_LEVEL_INFO, true, "<6>\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UT_LogFormat(c.line, c.default_level, c.journal, at), c.expected) << c.line;
  }
  unsetenv("TZ");
  tzset();
}

TEST(UtLog, JournalStreamMustNameThisVeryDescriptor) {
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(UT_IsJournalStream(2));
  setenv("JOURNAL_STREAM", "1:1", 1);  // another file's device and inode
  EXPECT_FALSE(UT_IsJournalStream(2));
  setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_FALSE(UT_IsJournalStream(2));
  unsetenv("JOURNAL_STREAM");
}

}  // namespace
