// qlquery's rows of the recorded points.
#include "tools/qq_points.h"

// The order must match the cells of PointRow, since RowWriter pairs columns and cells by position.
std::vector<Column> PointColumns() {
  return {{"point", Cell::kText}, {"domain", Cell::kText}, {"description", Cell::kText},
          {"unit", Cell::kText},  {"low", Cell::kNumber},  {"high", Cell::kNumber},
          {"gap", Cell::kNumber}, {"t", Cell::kTime},      {"v", Cell::kNumber}};
}

std::vector<Cell> PointRow(const RecordedPoint &p) {
  // A limit that is not set becomes a none cell, so it cannot be mistaken for a limit of 0.
  const auto maybe = [](const std::optional<double> &v) {
    return v.has_value() ? Cell::Number(*v) : Cell::None();
  };
  // A point without a newest sample gets none cells for both t and v.
  return {Cell::Text(p.name),
          Cell::Text(p.domain),
          Cell::Text(p.description),
          Cell::Text(p.unit),
          maybe(p.low),
          maybe(p.high),
          Cell::Number(p.gap),
          p.newest ? Cell::Time(p.newest->t) : Cell::None(Cell::kTime),
          p.newest ? Cell::Number(p.newest->v) : Cell::None()};
}
