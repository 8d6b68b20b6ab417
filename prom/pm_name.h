// Metric names of points: a point's name made legal as a metric name, reversibly and without
// collisions. Letters, digits and '_' stay as they are (a digit only after the first byte);
// every other byte, and a leading digit, becomes ':' and its two hex digits in upper case
// ("plant.T-1" -> "plant:2ET:2D1", "1A" -> ":31A"). ':' appears only in escapes, so a metric
// name decodes to one point at most. Used by the query API, remote read and qlforward.
#pragma once

#include <string>
#include <string_view>

namespace pm {

// The metric name of a point (empty for an empty name).
std::string MetricName(std::string_view point);

// The point whose metric name is `metric`: false when `metric` is not the metric name of any
// point (a stray ':', lower-case or missing hex digits, an escape where none is needed).
bool PointOfMetric(std::string_view metric, std::string *point);

}  // namespace pm
