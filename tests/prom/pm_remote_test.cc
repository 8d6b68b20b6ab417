// The remote-write and remote-read codec: what is encoded decodes to the same, and bodies that
// are not the protocol's are refused with a reason.
#include "prom/pm_remote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The values cover what an encoding could lose: a negative timestamp, steps of 250 ms, a negative
// value, NaN and a very large double. Both series list their labels in name order.
std::vector<pm::WireSeries> TwoSeries() {
  pm::WireSeries a, b;
  a.labels = {{"__name__", "Ferolt_14_0117"}, {"domain", "default"}, {"point", "Ferolt_14_0117"}};
  a.samples = {{1700000000000, 1.5}, {1700000000250, -2.25}, {1700000001000, NAN}};
  b.labels = {{"__name__", "plant:3AT1"}, {"node", "n1"}, {"point", "plant:T1"}};
  b.samples = {{-5, 1e300}};
  return {a, b};
}

// The ASSERT macros need a function returning void, and a failure leaves only this helper, not the
// calling test. Sizes are asserted before the loops so that indexing want stays in range.
void ExpectSame(const std::vector<pm::WireSeries> &got, const std::vector<pm::WireSeries> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].labels, want[i].labels);
    ASSERT_EQ(got[i].samples.size(), want[i].samples.size());
    for (size_t k = 0; k < got[i].samples.size(); ++k) {
      EXPECT_EQ(got[i].samples[k].t_ms, want[i].samples[k].t_ms);
      const double g = got[i].samples[k].v, w = want[i].samples[k].v;
      // NaN never equals itself, so a pair of NaNs is accepted separately; their bit patterns are
      // not compared.
      EXPECT_TRUE(g == w || (std::isnan(g) && std::isnan(w))) << g << " " << w;
    }
  }
}

TEST(RemoteCodec, WriteRequestRoundTrip) {
  const std::string body = pm::EncodeWriteRequest(TwoSeries());
  std::vector<pm::WireSeries> got;
  std::string error;
  ASSERT_TRUE(pm::DecodeWriteRequest(body, &got, &error)) << error;
  ExpectSame(got, TwoSeries());
  // An empty request is a valid one.
  got.clear();
  // The vector was cleared first so that the two series from the earlier decode cannot affect the
  // check for emptiness.
  ASSERT_TRUE(pm::DecodeWriteRequest(pm::EncodeWriteRequest({}), &got, &error)) << error;
  EXPECT_TRUE(got.empty());
}

TEST(RemoteCodec, ReadRequestRoundTrip) {
  pm::ReadQuery q;
  q.start_ms = 1000;
  q.end_ms = 2000;
  std::string error;
  pm::Matcher m1, m2;
  ASSERT_TRUE(pm::MakeMatcher("__name__", pm::MatchOp::kEqual, "x", &m1, &error));
  ASSERT_TRUE(pm::MakeMatcher("point", pm::MatchOp::kNotRegex, "a.*", &m2, &error));
  q.matchers = {m1, m2};
  std::vector<pm::ReadQuery> got;
  bool samples = false;
  // The same query is sent twice and the second copy is inspected below, which shows that repeated
  // queries stay separate and complete.
  ASSERT_TRUE(pm::DecodeReadRequest(pm::EncodeReadRequest({q, q}), &got, &samples, &error))
      << error;
  // The flag started as false, so true can only have been set by the decoder.
  EXPECT_TRUE(samples);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].start_ms, 1000);
  EXPECT_EQ(got[1].end_ms, 2000);
  ASSERT_EQ(got[1].matchers.size(), 2u);
  EXPECT_EQ(got[1].matchers[1].op, pm::MatchOp::kNotRegex);
  // Calling Matches on a decoded matcher shows that its pattern is usable after the trip. The
  // operator is negated, so b, which a.* does not match, is accepted and abc is rejected.
  EXPECT_TRUE(got[1].matchers[1].Matches("b"));
  EXPECT_FALSE(got[1].matchers[1].Matches("abc"));
}

TEST(RemoteCodec, ReadResponseRoundTrip) {
  // The second result is empty on purpose: it must keep its place in the list, because results are
  // told apart by position.
  const std::vector<std::vector<pm::WireSeries>> results = {TwoSeries(), {}};
  std::vector<std::vector<pm::WireSeries>> got;
  std::string error;
  ASSERT_TRUE(pm::DecodeReadResponse(pm::EncodeReadResponse(results), &got, &error)) << error;
  ASSERT_EQ(got.size(), 2u);
  ExpectSame(got[0], TwoSeries());
  EXPECT_TRUE(got[1].empty());
}

// The oversized header is a length varint: four bytes of seven set bits plus four more bits give
// 4294967295, with a single byte of data behind it. The body that is not protobuf holds nine bytes
// with the continuation bit set, so its first varint never ends.
TEST(RemoteCodec, BodiesThatAreNotTheProtocolsAreRefused) {
  const std::string good = pm::EncodeWriteRequest(TwoSeries());
  const struct {
    const char *what;
    std::string body;
  } kBad[] = {
      {"empty", ""},
      {"not snappy", "hello, world"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"snappy, but not protobuf", pm::Compress("\xff\xff\xff\xff\xff\xff\xff\xff\xff")},
      // A header that claims an enormous uncompressed size.
      {"too large", std::string("\xff\xff\xff\xff\x0f", 5) + "x"},
  };
  for (const auto &c : kBad) {
    std::vector<pm::WireSeries> series;
    std::vector<pm::ReadQuery> queries;
    bool samples = false;
    std::string error;
    if (c.body.empty()) {
      // An empty body uncompresses to an empty message: valid, and empty.
      EXPECT_FALSE(pm::DecodeWriteRequest(c.body, &series, &error)) << c.what;
      continue;
    }
    EXPECT_FALSE(pm::DecodeWriteRequest(c.body, &series, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    // The same body goes to the read decoder too, since both must reject bad framing.
    EXPECT_FALSE(pm::DecodeReadRequest(c.body, &queries, &samples, &error)) << c.what;
  }
}

TEST(RemoteCodec, ReadRequestWithBadRegexIsRefused) {
  // Encoded with a matcher the decoder cannot compile.
  pm::ReadQuery q;
  // The fields are filled by hand, bypassing MakeMatcher and its error result, so that the
  // unclosed group reaches the encoder.
  pm::Matcher m;
  m.name = "point";
  m.op = pm::MatchOp::kRegex;
  m.value = "(";
  q.matchers = {m};
  std::vector<pm::ReadQuery> got;
  bool samples = false;
  std::string error;
  EXPECT_FALSE(pm::DecodeReadRequest(pm::EncodeReadRequest({q}), &got, &samples, &error));
  // Checking the text ties the refusal to the pattern and not to some other decoding failure.
  EXPECT_NE(error.find("regular expression"), std::string::npos) << error;
}

}  // namespace
