// Metric names of points: legal, reversible, and no two points or metric names meet.
#include "prom/pm_name.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace {

bool LegalMetricName(const std::string &m) {
  if (m.empty()) return false;
  for (size_t i = 0; i < m.size(); ++i) {
    const char c = m[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

TEST(MetricName, KnownNames) {
  const struct {
    const char *point, *metric;
  } kCases[] = {
      {"Ferolt_14_0117", "Ferolt_14_0117"},
      {"plant:T1", "plant:3AT1"},
      {"plant.T-1", "plant:2ET:2D1"},
      {"1A", ":31A"},
      {"A1", "A1"},
      {"a b", "a:20b"},
      {"_", "_"},
      {"\xC3\xA9", ":C3:A9"},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(pm::MetricName(c.point), c.metric) << c.point;
    std::string back;
    ASSERT_TRUE(pm::PointOfMetric(c.metric, &back)) << c.metric;
    EXPECT_EQ(back, c.point);
  }
}

TEST(MetricName, RoundTripOfRandomNamesIsExactAndLegal) {
  std::mt19937 rng(7);
  std::set<std::string> points, metrics;
  for (int i = 0; i < 20000; ++i) {
    std::string p(1 + rng() % 12, ' ');
    for (char &c : p) c = static_cast<char>(1 + rng() % 255);
    if (!points.insert(p).second) continue;
    const std::string m = pm::MetricName(p);
    ASSERT_TRUE(LegalMetricName(m)) << m;
    std::string back;
    ASSERT_TRUE(pm::PointOfMetric(m, &back)) << m;
    ASSERT_EQ(back, p);
    // Different points, different metric names.
    ASSERT_TRUE(metrics.insert(m).second) << m;
  }
}

TEST(MetricName, NonCanonicalNamesStandForNoPoint) {
  // Each of these would decode to a point that has another metric name, or to nothing.
  const char *kRefused[] = {"",    ":",  ":4",   ":41",  // 'A' needs no escape
                            ":3a", "a:", "a:zz", "1A",   // a leading digit must be escaped
                            ":5F", "x:2"};
  for (const char *m : kRefused) {
    std::string point = "unchanged";
    EXPECT_FALSE(pm::PointOfMetric(m, &point)) << m;
    EXPECT_EQ(point, "unchanged");
  }
}

}  // namespace
