// The recorded points of the history set.
//
//  1. The index maps each name to the first history of hist_list with that name; it holds
//     positions, not pointers, since add_history moves the records.
//  2. `recording` counts the histories whose `recording` flag is set.
//  3. The index is an open-addressed table, linear probing, of a power-of-two size at least
//     twice the names it holds (names are never removed). A slot keeps the name's hash, length
//     and first bytes: at plant scale a lookup was three dependent cache misses through the
//     nodes of a chained map (a third of quorlog's time at 10,000 points); now it is usually
//     one, the slot, whose bytes decide the match without reading the history's name.
#include "historian/hist_points.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "config/cf_config.h"

struct hist_index {
  static constexpr size_t kInline = 20;  // name bytes a slot holds itself
  struct Slot {
    uint64_t hash = 0;
    int32_t position = -1;  // in hist_list; -1: empty
    uint32_t length = 0;
    char head[kInline];  // the name's first bytes
  };
  static_assert(sizeof(Slot) == 40);
  std::vector<Slot> slots;  // power-of-two size, or empty before the first name
  int32_t names = 0;
  int32_t recording = 0;
};

namespace {

constexpr size_t kFirstSlots = 16;

uint64_t NameHash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

// True when the slot holds `name` (whose hash it matched): the bytes past its head are
// compared with the history's own name.
bool SlotHolds(const history_set *set, const hist_index::Slot &slot, std::string_view name) {
  if (slot.length != name.size()) return false;
  const size_t head = std::min(name.size(), hist_index::kInline);
  if (memcmp(slot.head, name.data(), head) != 0) return false;
  return name.size() <= head || memcmp(set->hist_list[slot.position].point_name + head,
                                       name.data() + head, name.size() - head) == 0;
}

// The slot of `name`: the one that holds it, or the empty one where it would go.
hist_index::Slot *Probe(const history_set *set, hist_index *index, std::string_view name,
                        uint64_t hash) {
  const size_t mask = index->slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    hist_index::Slot &slot = index->slots[i];
    if (slot.position < 0 || (slot.hash == hash && SlotHolds(set, slot, name))) return &slot;
  }
}

void Fill(hist_index::Slot *slot, const history *h, int32_t position, uint64_t hash) {
  const size_t length = strlen(h->point_name);
  slot->hash = hash;
  slot->position = position;
  slot->length = static_cast<uint32_t>(length);
  memcpy(slot->head, h->point_name, std::min(length, hist_index::kInline));
}

// Doubles the table (or makes the first one) and enters every name again.
void Grow(hist_index *index) {
  std::vector<hist_index::Slot> old;
  old.swap(index->slots);
  index->slots.assign(old.empty() ? kFirstSlots : old.size() * 2, hist_index::Slot{});
  for (const hist_index::Slot &slot : old) {
    if (slot.position < 0) continue;
    const size_t mask = index->slots.size() - 1;
    size_t i = slot.hash & mask;
    while (index->slots[i].position >= 0) i = (i + 1) & mask;
    index->slots[i] = slot;
  }
}

}  // namespace

history *find_history(history_set *set, const char *name) {
  if (name == nullptr) return nullptr;
  return find_history(set, std::string_view(name));
}

history *find_history(history_set *set, std::string_view name) {
  return find_history_hashed(set, name, NameHash(name));
}

uint64_t hist_index_prefetch(const history_set *set, std::string_view name) {
  const uint64_t hash = NameHash(name);
  const hist_index *index = set->index;
  if (index != nullptr && !index->slots.empty()) {
    __builtin_prefetch(&index->slots[hash & (index->slots.size() - 1)]);
  }
  return hash;
}

history *find_history_hashed(history_set *set, std::string_view name, uint64_t hash) {
  hist_index *index = set->index;
  if (index == nullptr || index->slots.empty()) return nullptr;
  const hist_index::Slot *slot = Probe(set, index, name, hash);
  return slot->position < 0 ? nullptr : &set->hist_list[slot->position];
}

void hist_index_add(history_set *set, int32_t index) {
  if (set->index == nullptr) {
    set->index = new (std::nothrow) hist_index;
    if (set->index == nullptr) {
      fprintf(stderr, "out of memory in add_history\n");
      exit(1);
    }
  }
  hist_index *x = set->index;
  history *h = &set->hist_list[index];
  if (static_cast<size_t>(x->names + 1) * 2 > x->slots.size()) Grow(x);
  const std::string_view name(h->point_name);
  const uint64_t hash = NameHash(name);
  hist_index::Slot *slot = Probe(set, x, name, hash);
  if (slot->position < 0) {  // a name already there keeps its first history
    Fill(slot, h, index, hash);
    x->names++;
  }
  if (h->recording) x->recording++;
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
