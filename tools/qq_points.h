// The client side of the historian's "points" request: the recorded points with their
// metadata and newest sample, read page by page, and their rows for qlquery's output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qq_client.h"
#include "tools/qq_output.h"

struct PointInfo {
  std::string name;  // as the historian records it: NAME, or DOMAIN:NAME outside "default"
  std::string domain;
  std::string description;
  std::string unit;
  std::optional<double> low, high;  // the normal range, when configured
  double gap = 0;                   // gap threshold in seconds
  std::optional<sample> newest;     // the newest sample, when there is one
};

// One page of the reply: the number of recorded points, where the next page starts (0 after
// the last) and the page's points. False when the text is not such a reply.
bool DecodePointsPage(std::string_view text, int32_t *count, int32_t *next,
                      std::vector<PointInfo> *points);

// Reads every recorded point in pages; `each` gets them in the historian's order and may stop
// the listing by returning false. *count receives the number of recorded points (of the last
// page read). Holds one page at a time.
Outcome ReadPoints(Transport *transport, const std::function<bool(const PointInfo &)> &each,
                   int32_t *count);

// The columns of the listing: point, domain, description, unit, low, high, gap, t, v.
std::vector<Column> PointColumns();
std::vector<Cell> PointRow(const PointInfo &p);
