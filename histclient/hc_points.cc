// The "points" request, client side.
#include "histclient/hc_points.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/ut_lisp.h"

namespace {

constexpr int32_t kMaxPageFields = 1024;  // far more records than one 2000-byte reply holds
constexpr int32_t kRecordFields = 9;
constexpr const char *kUnknown = "-";

// The whole text has to be one number: strtod stops at the first character it can't use, so "12x"
// leaves end on the x and is refused. On failure *out keeps its old value.
bool Number(const char *text, double *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  const double v = strtod(text, &end);
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// "-" is tested before parsing because Number would refuse it; it succeeds with an empty optional,
// while other text that is no number fails.
bool MaybeNumber(const char *text, std::optional<double> *out) {
  if (text != nullptr && strcmp(text, kUnknown) == 0) {
    out->reset();
    return true;
  }
  double v;
  if (!Number(text, &v)) return false;
  *out = v;
  return true;
}

// Unlike strtod, from_chars takes no leading white space or plus sign, and a value beyond 32 bits
// is refused.
bool Whole(const char *text, int32_t *out) {
  const char *end = text + strlen(text);
  const auto r = std::from_chars(text, end, *out);
  return *text != '\0' && r.ec == std::errc() && r.ptr == end;
}

// One record "(NAME DOMAIN "DESCRIPTION" "UNIT" LOW HIGH GAP T V)", parsed in place.
bool DecodeRecord(char *text, RecordedPoint *p) {
  // These point into text, so they are copied into the strings of *p while the caller's buffer
  // still exists.
  char *fields[kRecordFields];
  int32_t n = 0;
  UT_LispParse(text, kRecordFields, &n, fields);
  if (n != kRecordFields) return false;
  p->name = fields[0];
  p->domain = fields[1];
  p->description = fields[2];
  p->unit = fields[3];
  std::optional<double> t, v;
  if (!MaybeNumber(fields[4], &p->low) || !MaybeNumber(fields[5], &p->high) ||
      !Number(fields[6], &p->gap) || !MaybeNumber(fields[7], &t) || !MaybeNumber(fields[8], &v)) {
    return false;
  }
  // Time and value come as a pair: "- -" means no newest sample, but "5 -" spoils the record.
  if (t.has_value() != v.has_value()) return false;
  if (t.has_value()) p->newest = sample{*t, *v};
  return !p->name.empty();
}

}  // namespace

bool DecodePointsPage(std::string_view text, int32_t *count, int32_t *next,
                      std::vector<RecordedPoint> *points) {
  std::string copy(text);
  std::vector<char *> fields(kMaxPageFields);
  int32_t n = 0;
  UT_LispParse(copy.data(), kMaxPageFields, &n, fields.data());
  // Two fields alone make a valid page without points.
  if (n < 2 || !Whole(fields[0], count) || !Whole(fields[1], next) || *count < 0 || *next < 0) {
    return false;
  }
  // Each further field is a whole record, parsed again by itself. A bad one fails the page, though
  // the points before it stay in *points.
  for (int32_t i = 2; i < n; ++i) {
    std::string record(fields[i]);
    RecordedPoint p;
    if (!DecodeRecord(record.data(), &p)) return false;
    points->push_back(std::move(p));
  }
  return true;
}

Outcome ReadPoints(Transport *transport, const std::function<bool(const RecordedPoint &)> &each,
                   int32_t *count) {
  int32_t first = 0;
  std::vector<RecordedPoint> page;
  for (;;) {
    const std::string request = std::string(hs::kWordPoints) + " " + std::to_string(first);
    std::string reply, error;
    int status = 0;
    if (!transport->Exchange(request, &reply, &status, &error)) {
      return {Outcome::kUnreachable, error};
    }
    // Leaves out the closing zero byte; for an empty reply size() - 1 would wrap around.
    const std::string_view text(reply.data(), reply.empty() ? 0 : reply.size() - 1);
    // The length 6 takes in the zero byte that ends the reply.
    if (status == 0 && reply == std::string("ERROR", 6)) return {Outcome::kRefused, {}};
    int32_t next = 0;
    // DecodePointsPage appends, so points left from the previous page would reach each a second
    // time.
    page.clear();
    // Each page must move on, or the listing would never end.
    if (status != 0 || reply.empty() || reply.back() != '\0' ||
        !DecodePointsPage(text, count, &next, &page) || (next != 0 && next <= first)) {
      return {Outcome::kBadReply, "unexpected reply to \"" + request +
                                      "\": " + std::to_string(reply.size()) + " bytes"};
    }
    for (const RecordedPoint &p : page) {
      // Stopping early counts as success, and *count is still the historian's total, not the
      // number delivered.
      if (!each(p)) return {};
    }
    if (next == 0) return {};
    first = next;
  }
}
