// The remote-read endpoint's and a remote-write receiver's outside bytes: snappy-compressed
// protobuf bodies. Every input is decoded or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "prom/pm_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  std::string error;
  std::vector<pm::ReadQuery> queries;
  bool samples = false;
  if (!pm::DecodeReadRequest(body, &queries, &samples, &error) && error.empty()) abort();
  error.clear();
  std::vector<pm::WireSeries> series;
  if (!pm::DecodeWriteRequest(body, &series, &error) && error.empty()) abort();
  error.clear();
  std::vector<std::vector<pm::WireSeries>> results;
  if (!pm::DecodeReadResponse(body, &results, &error) && error.empty()) abort();
  // The same bytes compressed make a body that reaches the protobuf decoder.
  const std::string packed = pm::Compress(body);
  queries.clear();
  pm::DecodeReadRequest(packed, &queries, &samples, &error);
  series.clear();
  pm::DecodeWriteRequest(packed, &series, &error);
  return 0;
}
