// qlquery's rows of the recorded points (the "points" request, histclient/hc_points.h).
#pragma once

#include <vector>

#include "histclient/hc_points.h"
#include "tools/qq_output.h"

// The columns of the listing: point, domain, description, unit, low, high, gap, t, v.
std::vector<Column> PointColumns();
std::vector<Cell> PointRow(const RecordedPoint &p);
