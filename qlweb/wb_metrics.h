// qlweb's counters for /metrics: requests by route and status class, their latency as a
// histogram, bytes sent, streams and query buffers open. Written in the Prometheus text format
// together with what the handler adds about the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Metrics {
 public:
  // One finished request of `route` (a route pattern, never the raw path) with its status and
  // its time to the first byte of the answer.
  void Request(const std::string &route, int status, double seconds);
  void Sent(int64_t bytes) { bytes_sent_ += bytes; }

  std::atomic<int64_t> streams_open{0};
  std::atomic<int64_t> buffers_held{0};
  std::atomic<int64_t> streams_refused{0};

  // The metrics in the text format, each family with HELP and TYPE.
  std::string Text();

 private:
  static constexpr int kBuckets = 12;
  static constexpr double kBounds[kBuckets] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,   0.25,   0.5,   1,    2.5,   10};
  struct Histogram {
    int64_t counts[kBuckets + 1] = {};  // the last: above every bound
    double sum = 0;
    int64_t count = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, int>, int64_t> requests_;  // (route, status) -> count
  std::map<std::string, Histogram> latency_;
  std::atomic<int64_t> bytes_sent_{0};
};
