// The remote-write and remote-read codec: protobuf messages (remote.proto, types.proto) in
// snappy's block format, and the headers that go with them. qlforward encodes write requests;
// the remote-read endpoint decodes read requests and encodes their responses; the tests decode
// what the others encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prom/pm_eval.h"
#include "prom/pm_promql.h"

namespace pm {

constexpr const char *kProtobufType = "application/x-protobuf";
constexpr const char *kSnappyEncoding = "snappy";
constexpr const char *kWriteVersionHeader = "X-Prometheus-Remote-Write-Version";
constexpr const char *kWriteVersion = "0.1.0";
constexpr const char *kReadVersionHeader = "X-Prometheus-Remote-Read-Version";
constexpr const char *kReadVersion = "0.1.0";
// Largest body that is uncompressed: larger ones are refused before any memory is taken.
constexpr size_t kMaxUncompressed = 256u << 20;

// One series of a write request or a read response: labels sorted by name, samples in time
// order.
struct WireSeries {
  Labels labels;
  std::vector<PointValue> samples;
};

std::string EncodeWriteRequest(const std::vector<WireSeries> &series);
bool DecodeWriteRequest(std::string_view body, std::vector<WireSeries> *series, std::string *error);

struct ReadQuery {
  int64_t start_ms = 0, end_ms = 0;
  std::vector<Matcher> matchers;
};

// False with *error for a body that is not a snappy-compressed ReadRequest, or a matcher whose
// regular expression does not compile. *samples_accepted: whether the client takes the plain
// SAMPLES response (it does when it names no type).
bool DecodeReadRequest(std::string_view body, std::vector<ReadQuery> *queries,
                       bool *samples_accepted, std::string *error);
std::string EncodeReadRequest(const std::vector<ReadQuery> &queries);
// One result per query, in order.
std::string EncodeReadResponse(const std::vector<std::vector<WireSeries>> &results);
bool DecodeReadResponse(std::string_view body, std::vector<std::vector<WireSeries>> *results,
                        std::string *error);

// Snappy's block format, with the size bound above.
std::string Compress(std::string_view raw);
bool Uncompress(std::string_view compressed, std::string *raw, std::string *error);

}  // namespace pm
