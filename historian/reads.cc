// Exact and processed reads: cursors and their requests.
//
// Invariants:
//  1. Live cursors of a history set have distinct ids, none 0; at most hs::kMaxCursors live;
//     row_bytes is the size of the rows of all of them, at most the query memory limit.
//  2. A stored cursor's scan has handed out `delivered` samples of its range; `pending` holds
//     the rest of the span it took last, which stays valid until the scan moves on.
//  3. A row cursor's rows never change after its open request returns.
#include "historian/reads.h"

#include <signal.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "historian/hist_points.h"
#include "historian/processed.h"
#include "historian/protocol.h"
#include "historian/stored.h"
#include "util/ut_le.h"

namespace {

struct cursor {
  int32_t id = 0;
  int32_t owner = 0;   // process id of the client that opened it (0: none known)
  int32_t fields = 0;  // doubles per row
  uint64_t used = 0;   // when last opened or read, for releasing the least recently used
  // A stored cursor:
  std::unique_ptr<stored_series> series;
  std::unique_ptr<stored_scan> scan;
  int64_t delivered = 0;
  const sample *pending = nullptr;
  int32_t n_pending = 0;
  // A row cursor:
  std::vector<double> rows;
};

struct registry {
  int32_t last_id = 0;
  uint64_t clock = 0;
  int64_t row_bytes = 0;  // of every row cursor
  std::map<int32_t, std::unique_ptr<cursor>> live;

  void Erase(std::map<int32_t, std::unique_ptr<cursor>>::iterator it) {
    row_bytes -= static_cast<int64_t>(it->second->rows.size() * sizeof(double));
    live.erase(it);
  }
  // Releases the cursors of processes that are gone.
  void Sweep() {
    for (auto it = live.begin(); it != live.end();) {
      const int32_t owner = it->second->owner;
      // Signal 0 only asks whether the process exists; EPERM means it does, as another user's.
      if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
        Erase(it++);
      else
        ++it;
    }
  }
};

// Process-wide, touched by the receive loop's thread only.
std::map<const history_set *, registry> &Registries() {
  static std::map<const history_set *, registry> all;
  return all;
}

double (*Clock)() = nullptr;

std::string Reply;  // the reply of the last request

request_reply Bytes() {
  return {Reply.data(), static_cast<int32_t>(Reply.size()), 0, false};
}

request_reply Text(const std::string &text) {
  Reply.assign(text.c_str(), text.size() + 1);
  return Bytes();
}

// A request that is refused: why, then the request text, then "ERROR".
request_reply Refuse(const char *request, const char *why) {
  printf("%s\n%s\n", why, request);
  return Text("ERROR");
}

history *FindHistory(history_set *set, const char *name) {
  return find_history(set, name);
}

// True when nothing but white space follows *end.
bool AtEnd(const char *end) {
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
  return *end == '\0';
}

cursor *Find(history_set *set, int32_t id) {
  registry &reg = Registries()[set];
  auto it = reg.live.find(id);
  return it == reg.live.end() ? nullptr : it->second.get();
}

// Takes c under a new id for the requester, after releasing the cursors of processes that are
// gone, and the least recently used one when too many live. Rows that would take the row
// cursors past the query memory limit together are refused.
request_reply Keep(history_set *set, const char *request, std::unique_ptr<cursor> c) {
  registry &reg = Registries()[set];
  reg.Sweep();
  const auto bytes = static_cast<int64_t>(c->rows.size() * sizeof(double));
  if (bytes > 0 && reg.row_bytes + bytes > set->settings.query_memory) {
    printf(
        "the cursors hold %lld bytes of rows, %lld more would pass the limit of %lld: "
        "destroy cursors first\n",
        static_cast<long long>(reg.row_bytes), static_cast<long long>(bytes),
        static_cast<long long>(set->settings.query_memory));
    return Refuse(request, "too much memory");
  }
  if (static_cast<int32_t>(reg.live.size()) >= hs::kMaxCursors) {
    auto oldest = reg.live.begin();
    for (auto it = reg.live.begin(); it != reg.live.end(); ++it)
      if (it->second->used < oldest->second->used) oldest = it;
    printf("cursor %d released: more than %d cursors\n", oldest->first, hs::kMaxCursors);
    reg.Erase(oldest);
  }
  c->owner = set->requester;
  reg.row_bytes += bytes;
  int32_t id = reg.last_id;
  do {
    id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
  } while (id == 0 || reg.live.count(id) != 0);
  reg.last_id = id;
  c->id = id;
  c->used = ++reg.clock;
  reg.live[id] = std::move(c);
  return Text(std::to_string(id));
}

void PutRows(const double *rows, size_t n_doubles) {
  const size_t at = Reply.size();
  Reply.resize(at + n_doubles * hs::kFieldBytes);
  for (size_t i = 0; i < n_doubles; i++)
    UT_PutLE64(&Reply[at + i * hs::kFieldBytes], std::bit_cast<uint64_t>(rows[i]));
}

// The next `count` samples of a stored cursor's range into Reply; first skips to sample `first`.
// False when a data file cannot be read.
bool StoredPage(cursor *c, int64_t first, int32_t count) {
  if (first < c->delivered) {
    c->scan->rewind();
    c->delivered = 0;
    c->n_pending = 0;
  }
  Reply.clear();
  int64_t skip = first - c->delivered;
  int64_t want = count;
  bool ok = true;
  while (want > 0) {
    if (c->n_pending == 0) {
      const int32_t r = c->scan->next(&c->pending, &c->n_pending);
      if (r <= 0) {
        ok = r == 0;
        c->n_pending = 0;
        break;
      }
    }
    const int32_t dropped = static_cast<int32_t>(std::min<int64_t>(skip, c->n_pending));
    c->pending += dropped;
    c->n_pending -= dropped;
    c->delivered += dropped;
    skip -= dropped;
    if (skip > 0) continue;
    const int32_t taken = static_cast<int32_t>(std::min<int64_t>(want, c->n_pending));
    // Samples go out as their memory images, as in buffer_id_read: little-endian doubles.
    Reply.append(reinterpret_cast<const char *>(c->pending),
                 static_cast<size_t>(taken) * kSampleSize);
    c->pending += taken;
    c->n_pending -= taken;
    c->delivered += taken;
    want -= taken;
  }
  c->scan->suspend();
  return ok;
}

// The point and range of an open request whose arguments came in as the names say.
struct OpenArgs {
  double t0 = 0, t1 = 0;
  char name[hs::kPointNameWidth + 1] = "";
};

bool GoodRange(const OpenArgs &a) {
  return std::isfinite(a.t0) && std::isfinite(a.t1) && a.t0 <= a.t1;
}

std::unique_ptr<stored_series> Snapshot(const history *h) {
  auto series = std::make_unique<stored_series>();
  stored_snapshot(h, reads_now(), series.get());
  return series;
}

request_reply OpenRows(history_set *set, const char *request, const OpenArgs &a,
                       const interval_plan &plan, bool plot) {
  history *h = FindHistory(set, a.name);
  if (h == nullptr) {
    printf("can't find history with name \"%s\"\n", a.name);
    return Refuse(request, "no such point");
  }
  const std::unique_ptr<stored_series> series = Snapshot(h);
  auto c = std::make_unique<cursor>();
  const char *why = "";
  if (processed_rows(series.get(), plan, &c->rows, &why) != 0) return Refuse(request, why);
  c->fields = hs::kIntervalFields;
  if (plot) {
    std::vector<double> rows;
    plot_rows(c->rows, &rows);
    c->rows.swap(rows);
    c->fields = hs::kPlotFields;
  }
  return Keep(set, request, std::move(c));
}

}  // namespace

request_reply reads_stored_open(history_set *set, const char *request, const char *args) {
  OpenArgs a;
  if (sscanf(args, "%lf %lf " HS_NAME_CONVERSION, &a.t0, &a.t1, a.name) != 3)
    return Refuse(request, "stored_open takes T0 T1 NAME");
  if (!GoodRange(a)) return Refuse(request, "stored_open: T0 must not lie after T1");
  history *h = FindHistory(set, a.name);
  if (h == nullptr) {
    printf("can't find history with name \"%s\"\n", a.name);
    return Refuse(request, "no such point");
  }
  auto c = std::make_unique<cursor>();
  c->fields = hs::kStoredFields;
  c->series = Snapshot(h);
  c->scan = std::make_unique<stored_scan>(c->series.get(), a.t0, a.t1);
  return Keep(set, request, std::move(c));
}

request_reply reads_processed_open(history_set *set, const char *request, const char *args) {
  OpenArgs a;
  double step = 0;
  if (sscanf(args, "%lf %lf %lf " HS_NAME_CONVERSION, &a.t0, &a.t1, &step, a.name) != 4)
    return Refuse(request, "processed_open takes T0 T1 STEP NAME");
  interval_plan plan;
  if (!GoodRange(a) || !interval_plan_make(a.t0, a.t1, step, hs::kMaxIntervals, &plan))
    return Refuse(request,
                  "processed_open: T0 must not lie after T1, STEP must be above 0 and the "
                  "intervals no more than 1000000");
  return OpenRows(set, request, a, plan, false);
}

request_reply reads_plot_open(history_set *set, const char *request, const char *args) {
  OpenArgs a;
  int32_t columns = 0;
  if (sscanf(args, "%lf %lf %d " HS_NAME_CONVERSION, &a.t0, &a.t1, &columns, a.name) != 4)
    return Refuse(request, "plot_open takes T0 T1 COLUMNS NAME");
  if (!GoodRange(a) || !(a.t0 < a.t1) || !std::isfinite(a.t1 - a.t0) || columns < 1 ||
      columns > hs::kMaxColumns)
    return Refuse(request, "plot_open: T0 must lie before T1 and COLUMNS be from 1 to 100000");
  const interval_plan plan{a.t0, a.t1, (a.t1 - a.t0) / columns, columns};
  return OpenRows(set, request, a, plan, true);
}

request_reply reads_cursor_read(history_set *set, const char *request, const char *args) {
  int32_t id = 0, first = 0, count = 0;
  if (sscanf(args, "%d %d %d", &id, &first, &count) != 3)
    return Refuse(request, "cursor_read takes ID FIRST COUNT");
  cursor *c = Find(set, id);
  if (c == nullptr) {
    printf("cursor_read: can't find cursor with id = %d\n", id);
    return Refuse(request, "no such cursor");
  }
  c->used = ++Registries()[set].clock;
  const int32_t most = hs::kCursorReplyBytes / hs::RowBytes(c->fields);
  if (first < 0 || count < 0 || count > most) {
    printf("cursor_read: FIRST must not be negative and COUNT from 0 to %d\n", most);
    return Refuse(request, "bad page");
  }
  if (c->scan != nullptr) {
    if (!StoredPage(c, first, count)) return Refuse(request, "a data file cannot be read");
    return Bytes();
  }
  const int64_t rows = static_cast<int64_t>(c->rows.size()) / c->fields;
  if (first > rows) {
    printf("cursor_read: the cursor has %lld rows\n", static_cast<long long>(rows));
    return Refuse(request, "bad page");
  }
  const int64_t n = std::min<int64_t>(count, rows - first);
  Reply.clear();
  PutRows(c->rows.data() + first * c->fields, static_cast<size_t>(n * c->fields));
  return Bytes();
}

request_reply reads_cursor_destroy(history_set *set, const char *request, const char *args) {
  int32_t id = 0;
  if (sscanf(args, "%d", &id) != 1) return Refuse(request, "cursor_destroy takes ID");
  registry &reg = Registries()[set];
  if (id == 0) {
    // Id 0 destroys the requester's own cursors only: a client never ends another's reads.
    for (auto it = reg.live.begin(); it != reg.live.end();) {
      if (it->second->owner == set->requester)
        reg.Erase(it++);
      else
        ++it;
    }
    return Text("EOK");
  }
  const auto it = reg.live.find(id);
  if (it == reg.live.end()) {
    printf("cursor_destroy: can't find cursor with id = %d\n", id);
    return Text("ERROR");
  }
  reg.Erase(it);
  return Text("EOK");
}

request_reply reads_value_at(history_set *set, const char *request, const char *args) {
  char name[hs::kPointNameWidth + 1] = "";
  int used = 0;
  if (sscanf(args, " " HS_NAME_CONVERSION "%n", name, &used) != 1)
    return Refuse(request, "value_at takes NAME T...");
  std::vector<double> times;
  const char *p = args + used;
  while (!AtEnd(p)) {
    char *end = nullptr;
    errno = 0;
    const double t = strtod(p, &end);
    if (end == p || !std::isfinite(t)) return Refuse(request, "value_at: a time is no number");
    if (static_cast<int32_t>(times.size()) == hs::kMaxTimes)
      return Refuse(request, "value_at takes at most 4096 times");
    times.push_back(t);
    p = end;
  }
  if (times.empty()) return Refuse(request, "value_at takes NAME T...");
  history *h = FindHistory(set, name);
  if (h == nullptr) {
    printf("can't find history with name \"%s\"\n", name);
    return Refuse(request, "no such point");
  }
  const std::unique_ptr<stored_series> series = Snapshot(h);
  std::vector<double> rows;
  rows.reserve(times.size() * hs::kAtFields);
  for (const double t : times) {
    sample s{NAN, NAN};
    const int32_t r = value_in_force(series.get(), t, &s);
    if (r < 0) return Refuse(request, "a data file cannot be read");
    rows.insert(rows.end(), {t, r > 0 ? s.t : NAN, r > 0 ? s.v : NAN});
  }
  Reply.clear();
  PutRows(rows.data(), rows.size());
  return Bytes();
}

void reads_release(history_set *set) {
  Registries().erase(set);
}

double reads_now() {
  if (Clock != nullptr) return Clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void reads_set_clock(double (*clock)()) {
  Clock = clock;
}
