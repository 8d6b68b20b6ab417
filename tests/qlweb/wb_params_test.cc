// The API's parameter parsers, number forms and token comparison.
#include "qlweb/wb_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(WbParams, DurationsTakeSecondsOrAUnit) {
  struct Case {
    const char *text;
    double seconds;  // 0: refused
  } cases[] = {{"10", 10},   {"0.5", 0.5},  {"250ms", 0.25}, {"10s", 10},  {"5min", 300},
               {"2h", 7200}, {"1d", 86400}, {"1w", 604800},  {"0", 0},     {"-1s", 0},
               {"1x", 0},    {"", 0},       {"s", 0},        {"1e400", 0}, {"nan", 0}};
  for (const Case &c : cases) {
    double s = 0;
    std::string error;
    const bool ok = ParseDuration("step", c.text, &s, &error);
    // The expected seconds double as the verdict, so a row with 0 must be refused. That covers "0"
    // itself and "-1s" as well as "1e400", which is beyond the range of a double.
    EXPECT_EQ(ok, c.seconds > 0) << c.text;
    if (ok) {
      EXPECT_DOUBLE_EQ(s, c.seconds) << c.text;
    } else {
      EXPECT_NE(error.find("parameter \"step\""), std::string::npos) << error;
    }
  }
}

TEST(WbParams, PointListsAreCheckedAndBounded) {
  std::vector<std::string> points;
  std::string error;
  EXPECT_TRUE(ParsePointList("points", "A,B_2", &points, &error));
  EXPECT_EQ(points, (std::vector<std::string>{"A", "B_2"}));
  // In order: an empty list, an empty name after and before a comma, a repeated name, a space
  // inside a name and a tab before one.
  for (const char *bad : {"", "A,", ",A", "A,A", "a b", "A,\tB"}) {
    points.clear();
    EXPECT_FALSE(ParsePointList("points", bad, &points, &error)) << bad;
  }
  std::string many;
  // The <= makes one name more than the limit, P0, P1 and so on. The names differ, so the refusal
  // can't come from the check for repeats.
  for (size_t i = 0; i <= kMaxPointsPerRequest; ++i) many += (i ? ",P" : "P") + std::to_string(i);
  points.clear();
  EXPECT_FALSE(ParsePointList("points", many, &points, &error));
}

TEST(WbParams, NumbersReadBackExactlyWithoutExponentForTimes) {
  struct Case {
    double v;
    const char *text;
  } cases[] = {{1700000000, "1700000000"},
               {1700000000.25, "1700000000.25"},
               {12.5, "12.5"},
               {0, "0"},
               {-3, "-3"},
               {1e-7, "1e-07"}};
  for (const Case &c : cases) EXPECT_EQ(Number(c.v), c.text);
  // Compared exactly, not within a tolerance: 1798150665.7715254 needs all 17 of its digits to
  // read back as the same double.
  for (double v : {0.1, 1798150665.7715254, 1e20, -2.5e-300}) EXPECT_EQ(std::stod(Number(v)), v);
  // JSON has no literal for NaN or infinity, so null stands in for both.
  EXPECT_EQ(Number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(Number(std::numeric_limits<double>::infinity()), "null");
}

TEST(WbParams, TokensMatchOnlyWhenEqual) {
  EXPECT_TRUE(SameToken("secret-token-1234", "secret-token-1234"));
  // One character short, one too long, then equal length with only the case of the first letter
  // changed.
  EXPECT_FALSE(SameToken("secret-token-123", "secret-token-1234"));
  EXPECT_FALSE(SameToken("secret-token-12345", "secret-token-1234"));
  EXPECT_FALSE(SameToken("Secret-token-1234", "secret-token-1234"));
  EXPECT_FALSE(SameToken("", ""));  // no token configured matches nothing
}

TEST(WbParams, TimeListsAreSortedAndBounded) {
  std::vector<double> times;
  std::string error;
  ASSERT_TRUE(ParseTimeList("t", "20,10,15", 100, &times, &error)) << error;
  EXPECT_EQ(times, (std::vector<double>{10, 15, 20}));
  std::string many = "1";
  // The list already holds one time, so this loop takes it to one over the limit.
  for (size_t i = 0; i < kMaxTimesPerRequest; ++i) many += ",1";
  times.clear();
  EXPECT_FALSE(ParseTimeList("t", many, 100, &times, &error));
}

}  // namespace
