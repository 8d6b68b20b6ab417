// The query API's endpoints.
#include "prom/pm_api.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "prom/pm_json.h"
#include "prom/pm_remote.h"

namespace pm {
namespace {

// Builds every JSON failure in this file, whether from BadData, Failed or FromOutcome. RemoteRead
// alone doesn't use it, since its errors are plain text.
Reply Error(int status, const std::string &type, const std::string &message) {
  Reply r;
  r.status = status;
  r.body = ErrorBody(type, message);
  return r;
}
Reply BadData(const std::string &message) {
  return Error(400, "bad_data", message);
}
// Passes on the status and type the evaluator chose, so an evaluation error isn't flattened into
// one fixed code.
Reply Failed(const EvalError &e) {
  return Error(e.status, e.type, e.message);
}
// Call only with an outcome whose ok() is false: anything that isn't kUnreachable, success
// included, would be reported as a 502.
Reply FromOutcome(const Outcome &o) {
  if (o.code == Outcome::kUnreachable) {
    return Error(503, "unavailable", "the historian is not running: " + o.detail);
  }
  return Error(502, "internal", "the historian's answer could not be read: " + o.detail);
}

// Leaves status and content type at the defaults of Reply; only the body is filled in.
Reply Success(const nlohmann::json &data) {
  Reply r;
  r.body = SuccessBody(data);
  return r;
}

// Null means the parameter is absent, which differs from present but empty. The pointer leads into
// `p`, so it must not outlive that entry.
const std::string *Param(const Params &p, const std::string &name) {
  auto it = p.find(name);
  return it == p.end() ? nullptr : &it->second;
}

// Treats a missing parameter as an error, so a caller with an optional time must test for presence
// first, as Query does. On failure `*error` is filled and `*ms` keeps its value.
bool TimeParam(const Params &p, const std::string &name, int64_t *ms, Reply *error) {
  const std::string *v = Param(p, name);
  if (v == nullptr) {
    *error = BadData("invalid parameter \"" + name + "\": missing");
    return false;
  }
  if (!ParseTime(*v, ms)) {
    *error = BadData("invalid parameter \"" + name + "\": cannot parse \"" + *v +
                     "\" to a valid timestamp");
    return false;
  }
  return true;
}

// Without lookback_delta the options keep the value they came with. The test for a positive value
// follows the rounding to milliseconds, so "0.0004" becomes 0 and is refused.
bool Options(const Params &p, EvalOptions *options, Reply *error) {
  if (const std::string *v = Param(p, "lookback_delta")) {
    int64_t ms = 0;
    if (!ParseStep(*v, &ms) || ms <= 0) {
      *error = BadData("invalid parameter \"lookback_delta\": cannot parse \"" + *v +
                       "\" to a valid duration");
      return false;
    }
    options->lookback_ms = ms;
  }
  return true;
}

// On true, `parsed->expr` is not null, which the callers rely on when they dereference it without
// another check.
bool ParseExpr(const Params &p, ParseResult *parsed, Reply *error) {
  const std::string *q = Param(p, "query");
  if (q == nullptr) {
    *error = BadData("invalid parameter \"query\": missing");
    return false;
  }
  *parsed = ParseQuery(*q);
  if (parsed->expr == nullptr) {
    *error = BadData(parsed->error);
    return false;
  }
  return true;
}

// The series of every match[] selector (all series without one), once each, sorted by labels.
bool Matching(Backend *backend, const Params &p, bool required,
              std::vector<std::pair<SeriesInfo, Labels>> *out, Reply *error) {
  auto [lo, hi] = p.equal_range("match[]");
  if (lo == hi) {
    if (required) {
      *error = BadData("no match[] parameter provided");
      return false;
    }
    // No selector means no matchers. The result goes straight to `out`, in the order SelectSeries
    // gives, without the merge and sort below.
    const Outcome o = SelectSeries(backend, {}, out);
    if (!o.ok()) *error = FromOutcome(o);
    return o.ok();
  }
  // Two selectors can match the same series; the label set is its identity, so the first hit is
  // kept and later ones are dropped.
  std::set<Labels> seen;
  for (auto it = lo; it != hi; ++it) {
    ParseResult sel = ParseSelector(it->second);
    if (sel.expr == nullptr) {
      *error = BadData("invalid parameter \"match[]\": " + sel.error);
      return false;
    }
    std::vector<std::pair<SeriesInfo, Labels>> found;
    const Outcome o = SelectSeries(backend, sel.expr->matchers, &found);
    if (!o.ok()) {
      *error = FromOutcome(o);
      return false;
    }
    for (auto &f : found) {
      // The insert copies the labels into `seen` before the move empties `f`; the two steps can't
      // be swapped.
      if (seen.insert(f.second).second) out->push_back(std::move(f));
    }
  }
  // Each selector appended its own run, so the joined list needs one sort. No two entries have
  // equal labels here, so the order is fully determined.
  std::sort(out->begin(), out->end(),
            [](const auto &a, const auto &b) { return a.second < b.second; });
  return true;
}

// Accepts a number only if it fills the whole text. "5m" stops at the "m" and a date stops at its
// first "-", so both fall through to the caller's second format.
bool ParseSeconds(std::string_view text, double *seconds) {
  const std::string s(text);
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // For an empty text strtod stops at the start, which is also the end, hence the separate test.
  // Infinity and NaN are refused because they can't be rounded to an integer.
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  *seconds = v;
  return true;
}

// Digits at text[*pos..] of exactly `n` characters.
bool Digits(std::string_view text, size_t *pos, size_t n, int *out) {
  // Neither a sign nor a space passes as a digit. `*pos` and `*out` change only on success.
  if (*pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Takes date, time and a mandatory zone, and writes `*ms` only once the whole text has been
// accepted.
bool ParseRfc3339(std::string_view text, int64_t *ms) {
  size_t pos = 0;
  struct tm tm {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order within the chain matters: each length test guards the read after it, and each
  // `pos++` steps over a separator so the next Digits starts on a number.
  if (!Digits(text, &pos, 4, &year) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, &pos, 2, &month) || pos >= text.size() || text[pos++] != '-' ||
      !Digits(text, &pos, 2, &day) || pos >= text.size() ||
      (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') ||
      !Digits(text, &(++pos), 2, &hour) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, &pos, 2, &minute) || pos >= text.size() || text[pos++] != ':' ||
      !Digits(text, &pos, 2, &second)) {
    return false;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  double frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    // `start` stays on the dot, so ".25" is converted as 0.25. A dot with no digit after it is
    // refused.
    const size_t start = pos++;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start + 1) return false;
    frac = std::strtod(std::string(text.substr(start, pos - start)).c_str(), nullptr);
  }
  // Minutes east of UTC, negative for a "-" zone: "-05:30" gives -(5 * 60 + 30) = -330.
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(text, &pos, 2, &oh) || pos >= text.size() || text[pos++] != ':' ||
        !Digits(text, &pos, 2, &om)) {
      return false;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  // struct tm counts years from 1900 and months from 0, so 1970-01 is stored as 70 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the offset is subtracted afterwards: 01:00:00+01:00 on
  // 1970-01-01 gives 3600 - 60 * 60 = 0. The fraction is added even before 1970: 23:59:59.5Z on
  // the last day of 1969 is -1000 + 500 = -500 ms.
  const time_t t = timegm(&tm);
  *ms = (static_cast<int64_t>(t) - offset_minutes * 60) * 1000 +
        static_cast<int64_t>(std::llround(frac * 1000));
  return true;
}

}  // namespace

// Tries Unix seconds first, then a date: "1.5" gives 1500. `*ms` is untouched on failure.
bool ParseTime(std::string_view text, int64_t *ms) {
  double seconds = 0;
  // Within the range of ms in 64 bits, with room.
  constexpr double kMaxSeconds = 9.2e15;
  if (ParseSeconds(text, &seconds)) {
    // Must come before the multiplication by 1000 and llround, whose result would not fit 64 bits
    // for larger values. A number out of range is refused outright, not tried as a date.
    if (std::fabs(seconds) > kMaxSeconds) return false;
    *ms = static_cast<int64_t>(std::llround(seconds * 1000));
    return true;
  }
  return ParseRfc3339(text, ms);
}

// Same number rule as ParseTime, but the fallback is a duration, so "15" gives 15000 and a text
// with a unit goes to ParseDuration.
bool ParseStep(std::string_view text, int64_t *ms) {
  double seconds = 0;
  constexpr double kMaxSeconds = 9.2e15;
  if (ParseSeconds(text, &seconds)) {
    if (std::fabs(seconds) > kMaxSeconds) return false;
    *ms = static_cast<int64_t>(std::llround(seconds * 1000));
    return true;
  }
  return ParseDuration(text, ms);
}

// The checks run in the order query, start, end, lookback_delta, step, and the first failure is
// the one reported. The order of start and end and the sign of step are left to EvalRange.
Reply QueryRange(Backend *backend, const Params &params) {
  Reply error;
  ParseResult parsed;
  int64_t start = 0, end = 0, step = 0;
  EvalOptions options;
  if (!ParseExpr(params, &parsed, &error) || !TimeParam(params, "start", &start, &error) ||
      !TimeParam(params, "end", &end, &error) || !Options(params, &options, &error)) {
    return error;
  }
  const std::string *s = Param(params, "step");
  if (s == nullptr) return BadData("invalid parameter \"step\": missing");
  if (!ParseStep(*s, &step)) {
    return BadData("invalid parameter \"step\": cannot parse \"" + *s + "\" to a valid duration");
  }
  QueryResult result;
  EvalError e;
  if (!EvalRange(backend, *parsed.expr, start, end, step, options, &result, &e)) return Failed(e);
  Reply r;
  r.body = QueryBody(result);
  return r;
}

Reply Query(Backend *backend, const Params &params, int64_t now_ms) {
  Reply error;
  ParseResult parsed;
  int64_t t = now_ms;
  EvalOptions options;
  if (!ParseExpr(params, &parsed, &error) || !Options(params, &options, &error)) return error;
  // An absent time keeps `now_ms`; the presence test is needed because TimeParam would report it
  // as missing.
  if (Param(params, "time") != nullptr && !TimeParam(params, "time", &t, &error)) return error;
  QueryResult result;
  EvalError e;
  if (!EvalInstant(backend, *parsed.expr, t, options, &result, &e)) return Failed(e);
  Reply r;
  r.body = QueryBody(result);
  return r;
}

// The only endpoint here that insists on at least one match[].
Reply SeriesList(Backend *backend, const Params &params) {
  Reply error;
  std::vector<std::pair<SeriesInfo, Labels>> found;
  if (!Matching(backend, params, true, &found, &error)) return error;
  nlohmann::json data = nlohmann::json::array();
  for (const auto &f : found) data.push_back(LabelsJson(f.second));
  return Success(data);
}

Reply LabelNames(Backend *backend, const Params &params) {
  Reply error;
  std::vector<std::pair<SeriesInfo, Labels>> found;
  if (!Matching(backend, params, false, &found, &error)) return error;
  // The set removes repeats across series and yields the names sorted. A label with an empty value
  // counts as not set, as is usual in Prometheus.
  std::set<std::string> names;
  for (const auto &f : found) {
    for (const auto &[name, value] : f.second) {
      if (!value.empty()) names.insert(name);
    }
  }
  return Success(nlohmann::json(std::vector<std::string>(names.begin(), names.end())));
}

// An unknown label name is not an error: nothing matches and the answer is an empty list.
Reply LabelValues(Backend *backend, const std::string &name, const Params &params) {
  Reply error;
  std::vector<std::pair<SeriesInfo, Labels>> found;
  if (!Matching(backend, params, false, &found, &error)) return error;
  std::set<std::string> values;
  for (const auto &f : found) {
    for (const auto &[n, value] : f.second) {
      if (n == name && !value.empty()) values.insert(value);
    }
  }
  return Success(nlohmann::json(std::vector<std::string>(values.begin(), values.end())));
}

Reply Metadata(Backend *backend, const Params &params) {
  std::vector<SeriesInfo> points;
  const Outcome o = backend->Points(&points);
  if (!o.ok()) return FromOutcome(o);
  // -1 is what MetadataJson receives when no limit was given.
  int64_t limit = -1;
  if (const std::string *l = Param(params, "limit")) {
    char *end = nullptr;
    limit = std::strtoll(l->c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the "x" and is refused, and so is an empty
    // value.
    if (l->empty() || *end != '\0') return BadData("invalid parameter \"limit\": not a number");
  }
  const std::string *metric = Param(params, "metric");
  return Success(MetadataJson(points, metric != nullptr ? *metric : "", limit));
}

Reply BuildInfo() {
  return Success(BuildInfoJson());
}

Reply RemoteRead(Backend *backend, std::string_view body, int64_t max_samples) {
  Reply r;
  // Holds for every error return below; the protobuf type and the encoding are set only once the
  // answer is complete.
  r.content_type = "text/plain; charset=utf-8";
  std::vector<ReadQuery> queries;
  bool samples = false;
  std::string error;
  if (!DecodeReadRequest(body, &queries, &samples, &error)) {
    r.status = 400;
    r.body = error + "\n";
    return r;
  }
  if (!samples) {
    r.status = 406;
    r.body = "only the SAMPLES response type is served\n";
    return r;
  }
  std::vector<std::vector<WireSeries>> results;
  // Samples kept so far over all queries of the request, so `max_samples` bounds the whole answer
  // and not each series.
  int64_t total = 0;
  for (const ReadQuery &q : queries) {
    std::vector<std::pair<SeriesInfo, Labels>> found;
    const Outcome o = SelectSeries(backend, q.matchers, &found);
    if (!o.ok()) {
      r.status = 503;
      r.body = "the historian is not running: " + o.detail + "\n";
      return r;
    }
    std::vector<WireSeries> result;
    for (auto &[info, labels] : found) {
      WireSeries s;
      s.labels = labels;
      bool over = false;
      // The range is widened by half a millisecond on both sides, since stored times are
      // fractional seconds: 1000 to 2000 ms is read as 0.9995 to 2.0005 s. The test on whole
      // milliseconds in the callback then decides what belongs.
      const Outcome read = backend->Stored(
          info.point, (static_cast<double>(q.start_ms) - 0.5) / 1000.0,
          (static_cast<double>(q.end_ms) + 0.5) / 1000.0, [&](std::span<const sample> page) {
            for (const sample &x : page) {
              const int64_t ms = SampleMs(x.t);
              if (ms >= q.start_ms && ms <= q.end_ms) s.samples.push_back({ms, x.v});
            }
            // Checked after each page, so `s` may pass the limit by part of a page before it
            // shows. With a limit of 1000 and 900 already counted, 100 samples pass and 101 don't.
            over = total + static_cast<int64_t>(s.samples.size()) > max_samples;
            return !over;
          });
      // Tested before the outcome of the read, so a read cut short by the limit is answered with
      // 413 whatever outcome it ended with.
      if (over) {
        r.status = 413;
        r.body = "the query asks for more than " + std::to_string(max_samples) +
                 " samples: ask for a shorter range\n";
        return r;
      }
      // A refused read doesn't fail the request; the series goes on with whatever samples arrived,
      // and is dropped below if there are none.
      if (!read.ok() && read.code != Outcome::kRefused) {
        r.status = read.code == Outcome::kUnreachable ? 503 : 502;
        r.body = "the historian's read failed: " + read.detail + "\n";
        return r;
      }
      InTimeOrder(&s.samples);
      total += static_cast<int64_t>(s.samples.size());
      if (!s.samples.empty()) result.push_back(std::move(s));
    }
    // Pushed even when empty, so the answer has one result per query, in request order.
    results.push_back(std::move(result));
  }
  r.status = 200;
  r.content_type = kProtobufType;
  r.content_encoding = kSnappyEncoding;
  r.body = EncodeReadResponse(results);
  return r;
}

}  // namespace pm
