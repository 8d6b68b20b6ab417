/*
 * Checks that ParseTime and FormatTime are each other's inverse and that texts which are no time
 * are refused with a useful message. The TimeTest fixture fixes the process's time zone around
 * each of its tests, because texts without an offset are read as local time. Relative forms count
 * from kNow, which is passed in, so no result depends on the clock. The tests outside the fixture
 * cover style names and number formatting, which need no zone.
 */
#include "tools/qq_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A zone one hour east of UTC in winter, two in summer; a POSIX rule needs no zone database.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // Remembers whether TZ was set at all: an unset variable and an empty one can mean different
    // zones, so TearDown must tell them apart.
    had_tz_ = tz != nullptr;
    // A copy, because the setenv below may invalidate the pointer from getenv.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the changed variable; TearDown needs the same call after
    // restoring it.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// The half second is exact in binary and shows that relative times keep the fraction of the
// present moment.
constexpr double kNow = 1798000000.5;

TEST_F(TimeTest, EveryFormReadsToItsSeconds) {
  // An offset is subtracted to reach UTC: 00:30 at -0500 is 05:30Z. Without one the fixture's zone
  // applies, so the bare date 2026-12-22 means 23:00Z on the day before, and noon in July means
  // 10:00Z.
  const struct {
    const char *text;
    double t;
  } cases[] = {
      {"1735689600", 1735689600},
      {"1735689600.25", 1735689600.25},
      {"0", 0},
      {"2026-12-22T05:30:00Z", 1797917400},
      {"2026-12-22T05:30Z", 1797917400},
      {"2026-12-22 05:30:15.5Z", 1797917415.5},
      {"2026-12-22T06:30:00+01:00", 1797917400},
      {"2026-12-22T00:30:00-0500", 1797917400},
      {"2026-12-22T05:30:00+00", 1797917400},
      {"2026-12-22T06:30", 1797917400},            // local, winter: UTC+1
      {"2026-12-22T06:30:00,250", 1797917400.25},  // ISO allows a comma
      {"2026-07-01T12:00", 1782900000},            // local, summer: UTC+2
      {"2026-12-22", 1797894000},                  // local midnight
      {"2024-02-29T00:00Z", 1709164800},
      {"now", kNow},
      {"-15min", kNow - 900},
      {"-2h", kNow - 7200},
      {"-1d", kNow - 86400},
      {"-90s", kNow - 90},
      {"-1.5h", kNow - 5400},
      {"now-10m", kNow - 600},
      {"now+1w", kNow + 604800},
      {"+3days", kNow + 3 * 86400},
  };
  for (const auto &c : cases) {
    // No accepted text can yield -1, since times before 1970 are refused.
    double t = -1;
    std::string error;
    EXPECT_TRUE(ParseTime(c.text, kNow, &t, &error)) << c.text << ": " << error;
    EXPECT_DOUBLE_EQ(t, c.t) << c.text;
  }
}

TEST_F(TimeTest, TextsThatAreNoTimeAreRefusedWithTheForms) {
  // A leading sign always means a relative time, so "-15" and "-1735689600" lack a unit instead of
  // being negative seconds. Exponents and "nan" are refused although strtod would take them.
  const char *const cases[] = {"",
                               "yesterday",
                               "-15",          // no unit
                               "-15 min",      // no blank inside
                               "-15minutes2",  // trailing garbage
                               "15min",        // a relative time has a sign
                               "2026-13-01",   // month 13
                               "2026-02-29",   // no leap year
                               "2026-12-22T24:00",
                               "2026-12-22T05:60",
                               "2026-12-22T05",
                               "2026-12-22T05:30:00Q",
                               "2026-12-22T05:30+25:00",
                               "26-12-22",
                               "1e9",
                               "nan",
                               "-1735689600",
                               "now-"};
  for (const char *text : cases) {
    // A refusal must leave the caller's value alone, so 42 has to survive.
    double t = 42;
    std::string error;
    EXPECT_FALSE(ParseTime(text, kNow, &t, &error)) << text;
    EXPECT_EQ(t, 42) << text;
    // The message quotes the rejected text, so even an empty one shows up as a pair of quotes.
    EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("-15min"), std::string::npos) << error;
  }
}

TEST_F(TimeTest, TimesOutsideTheCalendarAreRefused) {
  // These are well formed but out of range, so they get a different message. Nine million weeks
  // are about 5.4e12 seconds, far past the year 9999, and the first amount is too large for a
  // 64-bit integer.
  for (const char *text :
       {"-1000000000000000000000min", "+9000000w", "99999999999999", "1969-12-31", "0000-01-01Z"}) {
    double t = 42;
    std::string error;
    EXPECT_FALSE(ParseTime(text, kNow, &t, &error)) << text;
    EXPECT_EQ(t, 42) << text;
    EXPECT_NE(error.find("before 1970 or after 9999"), std::string::npos) << error;
  }
  // Such a time from elsewhere (a sample) prints as a number.
  EXPECT_EQ(FormatTime(-5, TimeStyle::kUtc), "-5");
  EXPECT_EQ(FormatTime(1e300, TimeStyle::kLocal), "1e+300");
}

TEST_F(TimeTest, TimesPrintInEachStyle) {
  // Epoch style prints as many digits as the value needs, the calendar styles exactly three
  // decimals. In the last case 59.9996 s rounds to 60.000 and so has to move the minute from 30 to
  // 31.
  const struct {
    double t;
    TimeStyle style;
    const char *text;
  } cases[] = {
      {1797917415.5, TimeStyle::kEpoch, "1797917415.5"},
      {1797917415.161773, TimeStyle::kEpoch, "1797917415.161773"},
      {1797917415.5, TimeStyle::kUtc, "2026-12-22T05:30:15.500Z"},
      {1797917415.5, TimeStyle::kLocal, "2026-12-22T06:30:15.500+01:00"},
      {1782900000, TimeStyle::kLocal, "2026-07-01T12:00:00.000+02:00"},
      // A fraction that rounds up carries into the seconds, never "60.000".
      {1797917459.9996, TimeStyle::kUtc, "2026-12-22T05:31:00.000Z"},
  };
  for (const auto &c : cases) EXPECT_EQ(FormatTime(c.t, c.style), c.text) << c.t;
}

TEST_F(TimeTest, PrintedTimesReadBack) {
  for (const TimeStyle style : {TimeStyle::kEpoch, TimeStyle::kUtc, TimeStyle::kLocal}) {
    // The quarter second fits in three decimals, so no style loses it. The second time falls in
    // summer, where local text carries +02:00, and 1.0 lies just above the lower limit.
    for (const double t : {1797917415.25, 1782900000.0, 1.0}) {
      double back = 0;
      std::string error;
      const std::string text = FormatTime(t, style);
      ASSERT_TRUE(ParseTime(text, kNow, &back, &error)) << text << ": " << error;
      EXPECT_NEAR(back, t, 1e-6) << text;
    }
  }
}

TEST(TimeStyleTest, NamesAndNumbers) {
  // Each successful parse must change the value, as neither expected style equals the one before
  // it.
  TimeStyle s = TimeStyle::kEpoch;
  EXPECT_TRUE(ParseTimeStyle("utc", &s));
  EXPECT_EQ(s, TimeStyle::kUtc);
  EXPECT_TRUE(ParseTimeStyle("local", &s));
  EXPECT_EQ(s, TimeStyle::kLocal);
  EXPECT_FALSE(ParseTimeStyle("UTC+1", &s));
  EXPECT_EQ(FormatNumber(0.1), "0.1");
  EXPECT_EQ(FormatNumber(-2), "-2");
  EXPECT_EQ(FormatNumber(1e-7), "1e-07");
  EXPECT_EQ(FormatNumber(std::nan("")), "nan");
}

// Times never take an exponent; values only when very large or small; every form reads back
// to the same double.
TEST(NumberFormTest, PlainDigitsThatReadBackExactly) {
  // Plain digits hold at 1e-5 and at 1e20, while 1e-7 and 1e21 take an exponent. The sum 0.1 + 0.2
  // needs all 17 digits, because 0.3 would read back as a different double.
  struct Case {
    double v;
    const char *number;
    const char *epoch;
  } cases[] = {
      {1700000000, "1700000000", "1700000000"},
      {1700000000.25, "1700000000.25", "1700000000.25"},
      {2e6, "2000000", "2000000"},
      {1797917400.123456, "1797917400.123456", "1797917400.123456"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-5, "0.00001", "0.00001"},
      {1e-7, "1e-07", "1e-07"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {-42.5, "-42.5", "-42.5"},
      {0, "0", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(FormatNumber(c.v), c.number);
    EXPECT_EQ(FormatTime(c.v, TimeStyle::kEpoch), c.epoch);
    EXPECT_EQ(std::strtod(FormatNumber(c.v).c_str(), nullptr), c.v);
    EXPECT_EQ(std::strtod(FormatTime(c.v, TimeStyle::kEpoch).c_str(), nullptr), c.v);
  }
  // Doubles of every magnitude come back bit for bit.
  uint64_t bits = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; i++) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    double v;
    // Copies the bit pattern, since a conversion would only give large whole numbers.
    memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are skipped: a NaN never equals itself, so the comparison could not
    // succeed.
    if (!std::isfinite(v)) continue;
    // ASSERT stops at the first bad value instead of reporting thousands.
    ASSERT_EQ(std::strtod(FormatNumber(v).c_str(), nullptr), v) << FormatNumber(v);
    ASSERT_EQ(std::strtod(FormatTime(v, TimeStyle::kEpoch).c_str(), nullptr), v);
  }
}

}  // namespace
