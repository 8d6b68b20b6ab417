#include "util/ut_check.h"

#include <gtest/gtest.h>

#include "platform/pf_check.h"

namespace {

// Both macros count how often their condition is evaluated in `evaluated`.
TEST(UtCheck, HoldingConditionGoesOn) {
  int evaluated = 0;
  UT_CHECK(++evaluated > 0);
  PF_CHECK(++evaluated > 0);
#if defined(QL_CHECKS)
  EXPECT_EQ(evaluated, 2);  // once each
#else
  EXPECT_EQ(evaluated, 0);  // not at all: a check costs nothing outside the checking builds
#endif
}

#if defined(QL_CHECKS)
TEST(UtCheckDeathTest, BrokenConditionEndsTheProcessNamingItAndItsPlace) {
  const int fill = 3, size = 10;
  EXPECT_DEATH(UT_CHECK(fill == 0 || fill == size),
               "ut_check_test.cc:[0-9]+: invariant broken: fill == 0 \\|\\| fill == size");
  EXPECT_DEATH(PF_CHECK(fill > size), "ut_check_test.cc:[0-9]+: invariant broken: fill > size");
}
#endif

}  // namespace
