// The query API's endpoints, apart from HTTP: each takes the request's parameters (query string
// and form body together) and gives the status, type and body to answer. qlweb routes
// /api/v1/query_range, /query, /series, /labels, /label/<name>/values, /metadata,
// /status/buildinfo and /read to these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "prom/pm_eval.h"

namespace pm {

using Params = std::multimap<std::string, std::string>;

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string content_encoding;  // "snappy" for remote read
  std::string body;
};

// A time as the API takes it: seconds since the epoch (with a fraction) or RFC 3339; in ms.
bool ParseTime(std::string_view text, int64_t *ms);
// A step or lookback: seconds (with a fraction) or a duration such as 5m; in ms.
bool ParseStep(std::string_view text, int64_t *ms);

Reply QueryRange(Backend *backend, const Params &params);
// `now_ms`: the time of a query without a time parameter.
Reply Query(Backend *backend, const Params &params, int64_t now_ms);
Reply SeriesList(Backend *backend, const Params &params);
Reply LabelNames(Backend *backend, const Params &params);
Reply LabelValues(Backend *backend, const std::string &name, const Params &params);
Reply Metadata(Backend *backend, const Params &params);
Reply BuildInfo();

// Remote read of the stored samples: a snappy-compressed ReadRequest in, a ReadResponse out (or
// a plain-text error with status 400, 406, 413 or 503). At most `max_samples` samples in one
// response.
constexpr int64_t kMaxReadSamples = 5'000'000;
Reply RemoteRead(Backend *backend, std::string_view body, int64_t max_samples = kMaxReadSamples);

}  // namespace pm
