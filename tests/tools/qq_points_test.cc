// qlquery's rows of the recorded points.
#include "tools/qq_points.h"

#include <gtest/gtest.h>

namespace {

TEST(PointsClientTest, RowsLeaveUnknownValuesEmpty) {
  RecordedPoint p;
  p.name = "A";
  p.gap = 2;
  const std::vector<Cell> row = PointRow(p);
  // Keeps PointRow and PointColumns in step, one cell per column, and stops before a row of the
  // wrong length is indexed below.
  ASSERT_EQ(row.size(), PointColumns().size());
  EXPECT_TRUE(row[4].none);
  EXPECT_TRUE(row[5].none);
  EXPECT_TRUE(row[7].none);
  EXPECT_TRUE(row[8].none);
  EXPECT_FALSE(row[6].none);
  EXPECT_EQ(row[6].number, 2);
}

}  // namespace
