// Request handling of the historian.
//
//  1. Nothing is read past the `length` bytes received: text is copied and terminated before
//     any text function sees it; binary records are read in place, within the length.
//  2. A request acts only on the arguments it carries: when they do not all convert it is
//     refused, never run with values of an earlier request.
//  3. A point record that fails to decode is never offered to the histories; it is reported.
#include "historian/request.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "historian/hist_points.h"
#include "historian/points_req.h"
#include "historian/query.h"
#include "historian/reads.h"
#include "pointclient/vx_proto.h"
#include "points/pt_parse.h"

namespace {

constexpr int32_t kReportType = VX_MSG_REPORT;  // a point server's change report
constexpr double kNanosPerSecond = 1e9;
constexpr int32_t kReplyError = 1;  // "Error": status of the "Unsupported" reply

constexpr char kUnsupported[] = "Unsupported";
static_assert(sizeof kUnsupported == 12);

// Kept for the life of the process; everything runs on the receive loop's thread.
PT_Point Point;  // reused for every decoded record; its name points at NameArea
char NameArea[PT_NAME_AREA_SIZE];
char Reply[kReplyBufferSize];
std::string Text;  // terminated copy of the message data

// Copies `length` bytes of data into Text and terminates it there.
char *TakeData(const char *data, int32_t length) {
  Text.assign(data, data != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  return Text.data();
}

request_reply TextReply(const char *text) {
  snprintf(Reply, sizeof Reply, "%s", text);
  return {Reply, static_cast<int32_t>(strlen(Reply)) + 1, 0, false};
}

request_reply NumberReply(int32_t n) {
  return TextReply(std::to_string(n).c_str());
}

request_reply StatusReply(int32_t result) {
  return TextReply(result == 0 ? "EOK" : "ERROR");
}

// A request that failed or whose arguments did not convert: its text, after any message of
// the operation itself, then "ERROR".
request_reply Refuse(const char *request) {
  printf("%s\n", request);
  return TextReply("ERROR");
}

// The request handlers: `request` is the whole text, `args` the text after the word.
using Handler = request_reply (*)(history_set *set, const char *request, const char *args);

request_reply Interpolate(history_set *set, const char *request, const char *args) {
  double t0 = 0, t1 = 0;
  // The name is read into the reply buffer, which the reply then overwrites.
  static_assert(hs::kPointNameWidth < kReplyBufferSize, "the name and its terminator fit");
  if (sscanf(args, "%lf %lf " HS_NAME_CONVERSION, &t0, &t1, Reply) != 3) return Refuse(request);
  int32_t id = 0;
  if (interpolate(&id, t0, t1, Reply, set) != 0) return Refuse(request);
  return NumberReply(id);
}

request_reply Length(history_set *set, const char *request, const char *args) {
  int32_t id = 0, length = 0;
  if (sscanf(args, "%d", &id) != 1) return Refuse(request);
  if (buffer_id_lenght(id, &length, set) != 0) return Refuse(request);
  return NumberReply(length);
}

request_reply Read(history_set *set, const char *request, const char *args) {
  int32_t id = 0, first = 0, count = 0;
  if (sscanf(args, "%d %d %d", &id, &first, &count) != 3) return Refuse(request);
  int32_t size = kReplyBufferSize;
  if (buffer_id_read(id, first, count, set, Reply, &size) != 0) return Refuse(request);
  return {Reply, size, 0, false};
}

request_reply Destroy(history_set *set, const char *request, const char *args) {
  int32_t id = 0;
  if (sscanf(args, "%d", &id) != 1) return Refuse(request);
  if (id != 0) return StatusReply(buffer_id_destroy(id, set));
  // Id 0 destroys the requester's own buffers only: a client never ends another's reads.
  query_buf_remove_owner(set, set->requester);
  return StatusReply(0);
}

request_reply Status(history_set *set, const char *, const char *) {
  const int32_t n = history_status(set, Reply, sizeof Reply);
  return {Reply, n + 1, 0, false};
}

request_reply Flush(history_set *set, const char *, const char *) {
  return StatusReply(flush_all(set));
}

request_reply StartNewFile(history_set *set, const char *, const char *) {
  int32_t result = 0;
  for (int32_t i = 0; i < set->hist_count; i++) result |= start_new_file(&set->hist_list[i]);
  return StatusReply(result);
}

request_reply DeleteOldFiles(history_set *set, const char *request, const char *args) {
  double cutoff = 0;
  if (sscanf(args, "%lf", &cutoff) != 1) return Refuse(request);
  int32_t result = 0;
  for (int32_t i = 0; i < set->hist_count; i++) {
    file_list *fl = set->hist_list[i].file_list;
    if (fl != nullptr) result |= delete_old_files(fl, cutoff);
  }
  return StatusReply(result);
}

// Matched in this order on the first strlen(word) bytes, whatever follows.
struct Request {
  const char *word;
  Handler handler;
};
constexpr Request kRequests[] = {
    {hs::kWordInterpolate, Interpolate},
    {hs::kWordLength, Length},
    {hs::kWordRead, Read},
    {hs::kWordDestroy, Destroy},
    {hs::kWordFlush, Flush},
    {hs::kWordStartNewFile, StartNewFile},
    {hs::kWordDeleteOldFiles, DeleteOldFiles},
    {hs::kWordStatus, Status},
    // Exact and processed reads (historian/reads.h).
    {hs::kWordStoredOpen, reads_stored_open},
    {hs::kWordProcessedOpen, reads_processed_open},
    {hs::kWordPlotOpen, reads_plot_open},
    {hs::kWordCursorRead, reads_cursor_read},
    {hs::kWordCursorDestroy, reads_cursor_destroy},
    {hs::kWordValueAt, reads_value_at},
    // The recorded points (historian/points_req.h).
    {hs::kWordPoints, points_request},
};

}  // namespace

namespace {

// The sample of a real or integer record, stored by capture into h; the caller has matched the
// record's name with h. With `unless_newest`, a sample that repeats the point's newest one is
// not stored. -1 for another type.
int32_t StoreRecord(history *h, const PT_Point *point, double now, bool unless_newest = false) {
  double value;
  switch (point->type) {
    case PT_REAL:
      value = point->value.real;
      break;
    case PT_INTEGER:
      value = point->value.integer;
      break;
    default:
      return -1;
  }
  double t = static_cast<double>(point->seconds) + point->nanoseconds / kNanosPerSecond;
  const sample s{t, value};
  if (t > 0 && !(unless_newest && is_newest_sample(h, s))) capture(h, s, now);
  return 0;
}

}  // namespace

namespace {

constexpr int32_t kPrefetchRecords = 256;  // records of a report looked up together

// A binary record of a report, looked up ahead of its decode: where it starts, its name and
// the history that stores it (null: no point of that name).
struct Ahead {
  const char *at;
  std::string_view name;
  uint64_t hash;
  history *h;
};

// Looks up the histories of the next records of a report (up to kPrefetchRecords of them, from
// pos) and asks the cache, stage by stage over all of them, for the memory each will touch:
// their index slots, then their histories, then the histories' buffers, then each sample's
// place. At plant scale those were a cache miss each, one record after another; asked for
// together, the misses of different records overlap. Only memory is read: what is stored, and
// in which order, is the decode loop's business. The number of records in ahead.
int32_t LookAhead(history_set *set, const char *pos, const char *end, Ahead *ahead) {
  int32_t n = 0;
  while (n < kPrefetchRecords && pos < end) {
    const char *name = nullptr;
    int32_t name_length = 0, record = 0;
    if (!PT_BinaryName(pos, static_cast<int32_t>(end - pos), &name, &name_length, &record) ||
        record <= 0) {
      break;
    }
    ahead[n].at = pos;
    ahead[n].name = std::string_view(name, static_cast<size_t>(name_length));
    ahead[n].hash = hist_index_prefetch(set, ahead[n].name);
    n++;
    pos += record;
  }
  for (int32_t i = 0; i < n; i++) {
    ahead[i].h = find_history_hashed(set, ahead[i].name, ahead[i].hash);
    if (ahead[i].h == nullptr) continue;
    __builtin_prefetch(ahead[i].h);
    __builtin_prefetch(reinterpret_cast<const char *>(ahead[i].h) + 64);
  }
  for (int32_t i = 0; i < n; i++) {
    if (ahead[i].h == nullptr) continue;
    __builtin_prefetch(ahead[i].h->new_buf);
    __builtin_prefetch(ahead[i].h->old_buf);
  }
  for (int32_t i = 0; i < n; i++) {
    const history *h = ahead[i].h;
    if (h == nullptr) continue;
    const sample_buf *nb = h->new_buf;
    __builtin_prefetch(&nb->samples[nb->n_samples], 1);
    if (nb->n_samples > 0) __builtin_prefetch(&nb->samples[nb->n_samples - 1]);
  }
  return n;
}

Ahead Window[kPrefetchRecords];  // the records looked up ahead of the decode

}  // namespace

int32_t process_history(history *h, const PT_Point *point) {
  if (point->name == nullptr || strcmp(point->name, h->point_name) != 0) return -1;
  return StoreRecord(h, point, static_cast<double>(time(nullptr)));
}

int32_t process_subscribed_value(history *h, const PT_Point *point) {
  if (point->name == nullptr || strcmp(point->name, h->point_name) != 0) return -1;
  return StoreRecord(h, point, static_cast<double>(time(nullptr)), true);
}

void process_point_change(history_set *set, int32_t type, const char *data, int32_t length) {
  if (type != kReportType || data == nullptr || length <= 0) return;
  // Binary records are decoded where they arrived: their decoder only reads, within the
  // length. The first text record copies the rest and terminates it (invariant 1): its parse
  // changes the text in place. A report holds records of one server, so of one form.
  char *pos = const_cast<char *>(data);
  char *end = pos + length;
  int32_t copied_at = -1;  // offset in the report of Text's first byte, -1 before a copy
  const double now = static_cast<double>(time(nullptr));  // one clock read per report
  int32_t looked = 0, next = 0;  // records in Window, and the next one to decode
  Point.name = NameArea;
  while (pos < end && *pos != '\0') {
    bool binary = (pos[0] == 'b' || pos[0] == 'h') && pos + 1 < end && pos[1] == 'p';
    if (!binary && copied_at < 0) {
      copied_at = static_cast<int32_t>(pos - data);
      pos = TakeData(pos, static_cast<int32_t>(end - pos));
      end = pos + Text.size();  // the terminator
    }
    // A text record reads up to the terminator, which the copy adds; a binary record has its
    // lengths and gets only the bytes received.
    int32_t left = static_cast<int32_t>(end - pos) + (binary ? 0 : 1);
    char *rest = nullptr;
    int32_t failed = PT_ParsePointData(&Point, NameArea, sizeof NameArea, pos, left, &rest);
    if (failed == 0) {
      // Only the history of the record's point can store it (the index matched its name);
      // one that is no longer recorded stores nothing. A binary record's history was looked
      // up by its name where it lies in the report, ahead of the decode: the copy the decode
      // writes would be read back before its stores reached the cache, which stalled the
      // lookup.
      if (binary && (next >= looked || Window[next].at != pos)) {
        looked = LookAhead(set, pos, end, Window);
        next = 0;
      }
      history *h = binary && next < looked && Window[next].at == pos
                       ? Window[next++].h
                       : find_history(set, Point.name);
      if (h != nullptr && h->recording) StoreRecord(h, &Point, now);
    } else {
      const int32_t at = copied_at < 0 ? static_cast<int32_t>(pos - data)
                                       : copied_at + static_cast<int32_t>(pos - Text.data());
      printf("refused point record at byte %d of a %d-byte report\n", at, length);
    }
    if (rest == nullptr || rest <= pos || rest > end) break;
    pos = rest;
  }
}

const Request *MatchRequest(const char *text) {
  for (const Request &r : kRequests) {
    if (strncmp(text, r.word, strlen(r.word)) == 0) return &r;
  }
  return nullptr;
}

request_reply process_request(history_set *set, const char *data, int32_t length) {
  const char *request = TakeData(data, length);
  if (const Request *r = MatchRequest(request))
    return r->handler(set, request, request + strlen(r->word));
  printf("Unsupported SYNC message\n");
  // The process ends after this reply: what memory holds goes to disk first.
  flush_all(set);
  return {kUnsupported, sizeof kUnsupported, kReplyError, true};
}

const char *request_word(const char *data, int32_t length) {
  const Request *r = MatchRequest(TakeData(data, length));
  return r != nullptr ? r->word : nullptr;
}

request_reply process_foreign() {
  return {kUnsupported, sizeof kUnsupported, 0, false};
}
