// The remote-write and remote-read codec over the generated protobuf messages.
#include "prom/pm_remote.h"

#include <snappy.h>

#include "remote.pb.h"

namespace pm {
namespace {

// Appends to ts, keeping the order of labels and samples, so ts should be a fresh message. Neither
// sorting nor duplicates are dealt with here.
void ToProto(const WireSeries &s, prometheus::TimeSeries *ts) {
  for (const auto &[name, value] : s.labels) {
    prometheus::Label *l = ts->add_labels();
    l->set_name(name);
    l->set_value(value);
  }
  for (const PointValue &p : s.samples) {
    prometheus::Sample *x = ts->add_samples();
    x->set_timestamp(p.t_ms);
    x->set_value(p.v);
  }
}

// The reverse of ToProto. Copies everything out, so the result stays valid after the message is
// gone; labels are taken over unchecked and in the order received.
WireSeries FromProto(const prometheus::TimeSeries &ts) {
  WireSeries s;
  for (const prometheus::Label &l : ts.labels()) s.labels.emplace_back(l.name(), l.value());
  for (const prometheus::Sample &x : ts.samples()) s.samples.push_back({x.timestamp(), x.value()});
  return s;
}

// The last step of each Encode function: the message bytes are wrapped by Compress, which Parse
// undoes in the opposite order.
std::string Serialized(const google::protobuf::MessageLite &m) {
  std::string raw;
  m.SerializeToString(&raw);
  return Compress(raw);
}

// The first step of each Decode function. *error tells whether decompression or the protobuf parse
// failed, with `what` naming the expected message. The contents of *m count only after true.
bool Parse(std::string_view body, google::protobuf::MessageLite *m, const char *what,
           std::string *error) {
  std::string raw;
  if (!Uncompress(body, &raw, error)) return false;
  if (!m->ParseFromString(raw)) {
    *error = std::string("the body is not a ") + what + " message";
    return false;
  }
  return true;
}

}  // namespace

std::string Compress(std::string_view raw) {
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

bool Uncompress(std::string_view compressed, std::string *raw, std::string *error) {
  size_t length = 0;
  // Reads just the length stored at the front of the block, which costs nothing to check and makes
  // it possible to refuse a body before memory for its contents is allocated.
  if (!snappy::GetUncompressedLength(compressed.data(), compressed.size(), &length)) {
    *error = "the body is not snappy-compressed (block format)";
    return false;
  }
  if (length > kMaxUncompressed) {
    *error = "the body uncompresses to more than " + std::to_string(kMaxUncompressed) + " bytes";
    return false;
  }
  // The stored length can be readable while the data behind it is damaged or cut short, so this
  // step needs its own check.
  if (!snappy::Uncompress(compressed.data(), compressed.size(), raw)) {
    *error = "the body is not snappy-compressed (block format)";
    return false;
  }
  return true;
}

std::string EncodeWriteRequest(const std::vector<WireSeries> &series) {
  prometheus::WriteRequest req;
  for (const WireSeries &s : series) ToProto(s, req.add_timeseries());
  return Serialized(req);
}

// Appends to *series without clearing it. Parsing comes first, so a bad body leaves *series as it
// was.
bool DecodeWriteRequest(std::string_view body, std::vector<WireSeries> *series,
                        std::string *error) {
  prometheus::WriteRequest req;
  if (!Parse(body, &req, "WriteRequest", error)) return false;
  for (const prometheus::TimeSeries &ts : req.timeseries()) series->push_back(FromProto(ts));
  return true;
}

bool DecodeReadRequest(std::string_view body, std::vector<ReadQuery> *queries,
                       bool *samples_accepted, std::string *error) {
  prometheus::ReadRequest req;
  if (!Parse(body, &req, "ReadRequest", error)) return false;
  *samples_accepted = req.accepted_response_types_size() == 0;
  for (int t : req.accepted_response_types()) {
    // An empty list means plain samples, which the line above the loop covers. Otherwise SAMPLES
    // must appear somewhere; a list naming only other types leaves the flag false, and the caller
    // has to act on it.
    if (t == prometheus::ReadRequest::SAMPLES) *samples_accepted = true;
  }
  for (const prometheus::Query &q : req.queries()) {
    ReadQuery r;
    r.start_ms = q.start_timestamp_ms();
    r.end_ms = q.end_timestamp_ms();
    for (const prometheus::LabelMatcher &m : q.matchers()) {
      MatchOp op = MatchOp::kEqual;
      switch (m.type()) {
        case prometheus::LabelMatcher::EQ:
          op = MatchOp::kEqual;
          break;
        case prometheus::LabelMatcher::NEQ:
          op = MatchOp::kNotEqual;
          break;
        case prometheus::LabelMatcher::RE:
          op = MatchOp::kRegex;
          break;
        case prometheus::LabelMatcher::NRE:
          op = MatchOp::kNotRegex;
          break;
        default:
          *error = "unknown matcher type " + std::to_string(m.type());
          return false;
      }
      Matcher matcher;
      // Regular expressions are compiled here, and MakeMatcher fills *error. Queries decoded
      // before the failing one are already in *queries, so its contents count only after true.
      if (!MakeMatcher(m.name(), op, m.value(), &matcher, error)) return false;
      r.matchers.push_back(std::move(matcher));
    }
    queries->push_back(std::move(r));
  }
  return true;
}

std::string EncodeReadRequest(const std::vector<ReadQuery> &queries) {
  prometheus::ReadRequest req;
  // Asks for plain samples, the only form that DecodeReadResponse reads.
  req.add_accepted_response_types(prometheus::ReadRequest::SAMPLES);
  for (const ReadQuery &q : queries) {
    prometheus::Query *p = req.add_queries();
    p->set_start_timestamp_ms(q.start_ms);
    p->set_end_timestamp_ms(q.end_ms);
    for (const Matcher &m : q.matchers) {
      prometheus::LabelMatcher *lm = p->add_matchers();
      lm->set_name(m.name);
      // For regular expressions this sends the text as written, without the anchors that
      // MakeMatcher adds; the decoding side adds them when it builds its own matcher.
      lm->set_value(m.value);
      switch (m.op) {
        case MatchOp::kEqual:
          lm->set_type(prometheus::LabelMatcher::EQ);
          break;
        case MatchOp::kNotEqual:
          lm->set_type(prometheus::LabelMatcher::NEQ);
          break;
        case MatchOp::kRegex:
          lm->set_type(prometheus::LabelMatcher::RE);
          break;
        case MatchOp::kNotRegex:
          lm->set_type(prometheus::LabelMatcher::NRE);
          break;
      }
    }
  }
  return Serialized(req);
}

std::string EncodeReadResponse(const std::vector<std::vector<WireSeries>> &results) {
  prometheus::ReadResponse resp;
  for (const auto &result : results) {
    // Added even for an empty result, so that the position of each result is kept and can be
    // matched to its query.
    prometheus::QueryResult *r = resp.add_results();
    for (const WireSeries &s : result) ToProto(s, r->add_timeseries());
  }
  return Serialized(resp);
}

bool DecodeReadResponse(std::string_view body, std::vector<std::vector<WireSeries>> *results,
                        std::string *error) {
  prometheus::ReadResponse resp;
  if (!Parse(body, &resp, "ReadResponse", error)) return false;
  for (const prometheus::QueryResult &r : resp.results()) {
    std::vector<WireSeries> series;
    for (const prometheus::TimeSeries &ts : r.timeseries()) series.push_back(FromProto(ts));
    // Each result gives one entry, even without series, which preserves the positions
    // EncodeReadResponse wrote. Entries are appended behind whatever *results already holds.
    results->push_back(std::move(series));
  }
  return true;
}

}  // namespace pm
