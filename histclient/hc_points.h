// The client side of the historian's "points" request (historian/points_req.h): the recorded
// points with their metadata and newest sample, read page by page. Used by qlquery and the
// HTTP gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "histclient/hc_client.h"

struct RecordedPoint {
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
                      std::vector<RecordedPoint> *points);

// Reads every recorded point in pages; `each` gets them in the historian's order and may stop
// the listing by returning false. *count receives the number of recorded points (of the last
// page read). Holds one page at a time.
Outcome ReadPoints(Transport *transport, const std::function<bool(const RecordedPoint &)> &each,
                   int32_t *count);
