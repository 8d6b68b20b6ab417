// qlquery's rows of the recorded points.
#include "tools/qq_points.h"

#include <gtest/gtest.h>

namespace {

TEST(PointsClientTest, RowsLeaveUnknownValuesEmpty) {
  RecordedPoint p;
  p.name = "A";
  p.gap = 2;
  const std::vector<Cell> row = PointRow(p);
  ASSERT_EQ(row.size(), PointColumns().size());
  EXPECT_EQ(row[4].kind, Cell::kText);
  EXPECT_EQ(row[4].text, "");
  EXPECT_EQ(row[7].text, "");
  EXPECT_EQ(row[6].number, 2);
}

}  // namespace
