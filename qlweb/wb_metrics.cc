// Request counters and the latency histogram.
#include "qlweb/wb_metrics.h"

#include <string>

#include "qlweb/wb_params.h"
#include "tools/qq_escape.h"

// Requests are counted by route and status, but latency by route alone, so a route's histogram
// mixes its successes and its errors. Both maps make their entry at zero on first use and change
// under one lock, so Text never sees a request half counted.
void Metrics::Request(const std::string &route, int status, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[{route, status}];
  Histogram &h = latency_[route];
  // The bounds are inclusive upper limits: 0.003 s passes 0.001 and 0.0025 and stops at 0.005,
  // slot 2. Anything above 10 s runs to b == kBuckets, the extra last slot of counts.
  int b = 0;
  while (b < kBuckets && seconds > kBounds[b]) ++b;
  ++h.counts[b];
  h.sum += seconds;
  ++h.count;
}

// The lock is held for the whole text, so the buckets, sum and count of a route agree with each
// other. The atomic counters further down change without it and are simply read as they stand.
std::string Metrics::Text() {
  std::string out;
  std::lock_guard<std::mutex> lock(mu_);
  out += "# HELP qlweb_http_requests_total HTTP requests answered, by route and status.\n";
  out += "# TYPE qlweb_http_requests_total counter\n";
  for (const auto &[key, n] : requests_) {
    out += "qlweb_http_requests_total{route=" + JsonString(key.first) + ",code=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP qlweb_http_request_duration_seconds Time to the first byte of the answer.\n";
  out += "# TYPE qlweb_http_request_duration_seconds histogram\n";
  for (const auto &[route, h] : latency_) {
    // Request adds to one slot only, while the text format wants each bucket to include the
    // smaller ones: slots 3, 2, 0 are written as 3, 5, 5. The +Inf line therefore equals the
    // route's count.
    int64_t cumulative = 0;
    for (int b = 0; b <= kBuckets; ++b) {
      cumulative += h.counts[b];
      // kBounds has no entry for the last slot, so b == kBuckets must not index it.
      const std::string le = b < kBuckets ? Number(kBounds[b]) : "+Inf";
      out += "qlweb_http_request_duration_seconds_bucket{route=" + JsonString(route) + ",le=\"" +
             le + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "qlweb_http_request_duration_seconds_sum{route=" + JsonString(route) + "} " +
           Number(h.sum) + "\n";
    out += "qlweb_http_request_duration_seconds_count{route=" + JsonString(route) + "} " +
           std::to_string(h.count) + "\n";
  }
  out += "# HELP qlweb_http_sent_bytes_total Bytes of answer bodies sent.\n";
  out += "# TYPE qlweb_http_sent_bytes_total counter\n";
  out += "qlweb_http_sent_bytes_total " + std::to_string(bytes_sent_.load()) + "\n";
  out += "# HELP qlweb_streams_open Streamed answers and event streams open now.\n";
  out += "# TYPE qlweb_streams_open gauge\n";
  out += "qlweb_streams_open " + std::to_string(streams_open.load()) + "\n";
  out += "# HELP qlweb_streams_refused_total Streams refused because too many were open.\n";
  out += "# TYPE qlweb_streams_refused_total counter\n";
  out += "qlweb_streams_refused_total " + std::to_string(streams_refused.load()) + "\n";
  out +=
      "# HELP qlweb_query_buffers_held Cursors and query buffers qlweb holds in the historian.\n";
  out += "# TYPE qlweb_query_buffers_held gauge\n";
  out += "qlweb_query_buffers_held " + std::to_string(buffers_held.load()) + "\n";
  return out;
}
