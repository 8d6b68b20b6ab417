// The historian's recorded points: an index from point name to history, each point's metadata
// from the configuration, and whether it is still recorded. Used by capture (a report's record
// finds its history in constant time), the queries, the "points" request and reloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "historian/quorlog.h"

namespace cf {
struct PointConfig;
}

// What the configuration tells of a point beyond its name.
struct point_meta {
  std::string domain;
  std::string description;
  std::string unit;
  std::optional<double> low, high;
};

// The history recorded under name, recorded now or not, or null.
history *find_history(history_set *set, const char *name);
history *find_history(history_set *set, std::string_view name);
// A lookup in two steps, for a caller with many names whose memory it wants fetched together
// before it looks any of them up: the name's hash, once the cache was asked for its slot, and
// the lookup with that hash.
uint64_t hist_index_prefetch(const history_set *set, std::string_view name);
history *find_history_hashed(history_set *set, std::string_view name, uint64_t hash);

// Enters the history at `index` of hist_list into the index (add_history does it). A name
// already in the index keeps its first history. Exits when out of memory.
void hist_index_add(history_set *set, int32_t index);

// Releases the index and every history's metadata (history_set_release does it).
void hist_points_release(history_set *set);

// Number of histories whose points are recorded now.
int32_t recording_count(const history_set *set);

// Starts or stops recording h's point. A stopped history keeps its files and answers queries.
void set_recording(history_set *set, history *h, bool recording);

// Sets h's metadata and gap threshold from the configuration of its point.
void set_point_config(history *h, const cf::PointConfig &p);

// The newest sample of h: memory first, else the newest one its files hold. False when it has
// none.
bool newest_sample(const history *h, sample *s);
