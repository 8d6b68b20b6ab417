// The recorded points of the history set.
//
//  1. The index maps each name to the first history of hist_list with that name; it holds
//     positions, not pointers, since add_history moves the records.
//  2. `recording` counts the histories whose `recording` flag is set.
#include "historian/hist_points.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>

#include "config/cf_config.h"

struct hist_index {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> by_name;
  int32_t recording = 0;
};

history *find_history(history_set *set, const char *name) {
  if (name == nullptr) return nullptr;
  return find_history(set, std::string_view(name));
}

history *find_history(history_set *set, std::string_view name) {
  if (set->index == nullptr) return nullptr;
  auto it = set->index->by_name.find(name);
  return it == set->index->by_name.end() ? nullptr : &set->hist_list[it->second];
}

void hist_index_add(history_set *set, int32_t index) {
  if (set->index == nullptr) {
    set->index = new (std::nothrow) hist_index;
    if (set->index == nullptr) {
      fprintf(stderr, "out of memory in add_history\n");
      exit(1);
    }
  }
  history *h = &set->hist_list[index];
  set->index->by_name.emplace(h->point_name, index);
  if (h->recording) set->index->recording++;
}

void hist_points_release(history_set *set) {
  for (int32_t i = 0; i < set->hist_count; i++) {
    delete set->hist_list[i].meta;
    set->hist_list[i].meta = nullptr;
  }
  delete set->index;
  set->index = nullptr;
}

int32_t recording_count(const history_set *set) {
  return set->index == nullptr ? 0 : set->index->recording;
}

void set_recording(history_set *set, history *h, bool recording) {
  if (h->recording == recording) return;
  h->recording = recording;
  if (set->index != nullptr) set->index->recording += recording ? 1 : -1;
}

void set_point_config(history *h, const cf::PointConfig &p) {
  if (h->meta == nullptr) h->meta = new point_meta;
  h->meta->domain = p.domain;
  h->meta->description = p.description;
  h->meta->unit = p.unit;
  h->meta->low = p.low;
  h->meta->high = p.high;
  h->gap_threshold = p.gap;
}

bool newest_sample(const history *h, sample *s) {
  if (h->new_buf->n_samples > 0) {
    *s = h->new_buf->samples[h->new_buf->n_samples - 1];
    return true;
  }
  if (h->old_buf->n_samples > 0) {
    *s = h->old_buf->samples[h->old_buf->n_samples - 1];
    return true;
  }
  if (h->file_list == nullptr) return false;
  for (const file_entry *e = h->file_list->last; e != nullptr; e = e->older) {
    if (e->end_pt.t > 0) {
      *s = e->end_pt;
      return true;
    }
  }
  return false;
}
