// The historian's request protocol, client side.
#include "histclient/hc_client.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/ut_le.h"

namespace {

// The historian reads the point name with %s into its 2000-byte reply buffer.
constexpr size_t kMaxPointName = hs::kPointNameWidth;

// Doubles travel as eight little-endian bytes of their bit pattern, so the integer is assembled
// first and then reinterpreted; the value comes through bit for bit.
double GetDouble(const void *p) {
  return std::bit_cast<double>(UT_GetLE64(p));
}

std::string Word(const char *word) {
  return std::string(word) + " ";
}

// A number as the request's sscanf("%lf") reads it back exactly.
std::string Seconds(double t) {
  // 17 significant digits are enough to tell any two doubles apart, so 0.1 goes out as
  // 0.10000000000000001. The longest such text is 24 characters, well within the buffer.
  char text[40];
  snprintf(text, sizeof text, "%.17g", t);
  return text;
}

// The text of a text reply: up to its zero byte, which must be the last byte.
bool ReplyText(const std::string &reply, std::string *text) {
  // An empty reply is refused here before back() is called on it.
  if (reply.empty() || reply.back() != '\0') return false;
  *text = reply.substr(0, reply.size() - 1);
  // A second zero byte inside the text means the reply is not a single text: "EOK" with one zero
  // byte gives "EOK", while "E", zero, "K", zero is refused. By then *text has already been
  // overwritten.
  return text->find('\0') == std::string::npos;
}

// Makes reply bytes fit for an error message: at most the first 40 are shown, those outside
// printable ASCII as hex escapes, so a zero byte becomes \x00. A longer input ends in "...".
std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 40)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    }
  }
  if (bytes.size() > 40) out += "...";
  return out;
}

Outcome Bad(const std::string &request, const std::string &reply) {
  return {Outcome::kBadReply, "unexpected reply to \"" + request +
                                  "\": " + std::to_string(reply.size()) + " bytes \"" +
                                  Printable(reply) + "\""};
}

}  // namespace

// Requests are words separated by spaces, so a name holding a space would be read as two
// arguments. Callers check the name before anything is sent; *why is written only when the name is
// refused.
bool ValidPointName(std::string_view name, std::string *why) {
  if (name.empty()) {
    *why = "a point name is empty";
    return false;
  }
  if (name.size() > kMaxPointName) {
    *why = "a point name is longer than " + std::to_string(kMaxPointName) + " bytes";
    return false;
  }
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test. As
    // unsigned they pass, so UTF-8 names are accepted.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      *why = "the point name \"" + Printable(name) +
             "\" holds white space or a control character; point names are one word";
      return false;
    }
  }
  return true;
}

// This implementation knows a single run, number 1. A caller passes 0 when it has no run to hold
// to and gets 1 back; a number above 1 names a run this transport cannot reach, so the request is
// not sent.
bool Transport::ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                           std::string *error) {
  if (*run > 1) {
    *error = kRunEnded;
    return false;
  }
  *run = 1;
  return Exchange(request, reply, status, error);
}

// Every request of this client passes through here. A nonzero id is looked up in runs_ so that the
// request goes to the run that issued the id; with id 0, or an id not on record, the transport is
// given run 0. *run is written only when the exchange succeeds.
Outcome HistorianClient::Send(const std::string &request, int32_t id, uint64_t *run,
                              std::string *reply, int *status) {
  uint64_t in = 0;
  if (id != 0) {
    const auto it = runs_.find(id);
    if (it != runs_.end()) in = it->second;
  }
  std::string error;
  if (!transport_->ExchangeIn(request, &in, reply, status, &error)) {
    return {Outcome::kUnreachable, error};
  }
  if (run != nullptr) *run = in;
  return {};
}

Outcome HistorianClient::TextRequest(const std::string &request, std::string *text, int32_t id,
                                     uint64_t *run) {
  std::string reply;
  int status = 0;
  if (Outcome o = Send(request, id, run, &reply, &status); !o.ok()) return o;
  // The status is tested first, so *text is left alone when the historian answers with a nonzero
  // one.
  if (status != 0 || !ReplyText(reply, text)) return Bad(request, reply);
  // A well-formed "ERROR" is the historian declining the request, kept apart from kBadReply, which
  // means that the reply could not be understood.
  if (*text == "ERROR") return {Outcome::kRefused, {}};
  return {};
}

Outcome HistorianClient::Acknowledged(const std::string &request, int32_t id) {
  std::string text;
  Outcome o = TextRequest(request, &text, id);
  // ReplyText took the terminator off; it is put back so that the message shows the reply's true
  // size, 4 bytes for a three-letter text.
  if (o.ok() && text != "EOK") return Bad(request, text + '\0');
  return o;
}

// The reply to an open is the new id. The run that answered is stored under it, and later requests
// naming the id are sent with that run. A failed open records nothing; an id seen before gets its
// new run.
Outcome HistorianClient::OpenRequest(const std::string &request, int32_t *id) {
  uint64_t run = 0;
  Outcome o = NumberRequest(request, id, 0, &run);
  if (o.ok()) runs_[*id] = run;
  return o;
}

Outcome HistorianClient::NumberRequest(const std::string &request, int32_t *number, int32_t id,
                                       uint64_t *run) {
  std::string text;
  Outcome o = TextRequest(request, &text, id, run);
  if (!o.ok()) return o;
  int32_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number that fits in 32 bits: "12x" stops before the end,
  // "3000000000" reports a range error, and both are bad replies. *number is set only after this
  // test.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Bad(request, text + '\0');
  }
  *number = v;
  return {};
}

Outcome HistorianClient::Interpolate(double t0, double t1, const std::string &point, int32_t *id) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  return OpenRequest(Word(hs::kWordInterpolate) + Seconds(t0) + " " + Seconds(t1) + " " + point,
                     id);
}

Outcome HistorianClient::Length(int32_t id, int32_t *count) {
  Outcome o = NumberRequest(Word(hs::kWordLength) + std::to_string(id), count, id);
  // A negative length parses as a number but cannot be a count, and ReadRange would page by it, so
  // it is turned into a bad reply.
  if (o.ok() && *count < 0) return Bad(hs::kWordLength, std::to_string(*count) + '\0');
  return o;
}

// The reply must hold exactly count samples; a shorter one is an error here, unlike in CursorRead.
// Decoded samples are appended to *out.
Outcome HistorianClient::Read(int32_t id, int32_t first, int32_t count, std::vector<sample> *out) {
  const std::string request = Word(hs::kWordRead) + std::to_string(id) + " " +
                              std::to_string(first) + " " + std::to_string(count);
  std::string reply;
  int status = 0;
  if (Outcome o = Send(request, id, nullptr, &reply, &status); !o.ok()) return o;
  // Samples come raw, without a terminator; a failure is the text "ERROR". The two cannot be
  // mistaken: 6 bytes are no whole number of samples.
  if (status == 0 && reply.size() == static_cast<size_t>(count) * kSampleSize) {
    DecodeSamples(reply, out);
    return {};
  }
  // The length 6 takes in the literal's zero byte, which the reply carries too.
  if (status == 0 && reply == std::string("ERROR", 6)) return {Outcome::kRefused, {}};
  return Bad(request, reply);
}

Outcome HistorianClient::Destroy(int32_t id) {
  const Outcome o = Acknowledged(Word(hs::kWordDestroy) + std::to_string(id), id);
  // The run is forgotten even if the request failed, so runs_ does not keep entries for ids the
  // caller has given up. It must come after the request, which still needs the entry.
  runs_.erase(id);
  return o;
}

Outcome HistorianClient::Flush() {
  return Acknowledged(hs::kWordFlush);
}

Outcome HistorianClient::StartNewFile() {
  return Acknowledged(hs::kWordStartNewFile);
}

Outcome HistorianClient::DeleteOldFiles(double cutoff) {
  return Acknowledged(Word(hs::kWordDeleteOldFiles) + Seconds(cutoff));
}

Outcome HistorianClient::StoredOpen(double t0, double t1, const std::string &point, int32_t *id) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  return OpenRequest(Word(hs::kWordStoredOpen) + Seconds(t0) + " " + Seconds(t1) + " " + point, id);
}

Outcome HistorianClient::ProcessedOpen(double t0, double t1, double step, const std::string &point,
                                       int32_t *id) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  return OpenRequest(Word(hs::kWordProcessedOpen) + Seconds(t0) + " " + Seconds(t1) + " " +
                         Seconds(step) + " " + point,
                     id);
}

Outcome HistorianClient::PlotOpen(double t0, double t1, int32_t columns, const std::string &point,
                                  int32_t *id) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  return OpenRequest(Word(hs::kWordPlotOpen) + Seconds(t0) + " " + Seconds(t1) + " " +
                         std::to_string(columns) + " " + point,
                     id);
}

// Shared by the requests that answer in binary rows. The reply must be whole rows and no more than
// most_rows, but fewer, even none, is accepted; a caller that needs an exact number checks it
// itself.
Outcome HistorianClient::RowRequest(const std::string &request, int32_t row_bytes,
                                    int64_t most_rows, std::string *reply, int32_t id) {
  int status = 0;
  if (Outcome o = Send(request, id, nullptr, reply, &status); !o.ok()) return o;
  // Rows are never 6 bytes long, so "ERROR" and its terminator cannot be taken for rows.
  if (status == 0 && *reply == std::string("ERROR", 6)) return {Outcome::kRefused, {}};
  if (status != 0 || reply->size() % static_cast<size_t>(row_bytes) != 0 ||
      static_cast<int64_t>(reply->size() / row_bytes) > most_rows) {
    return Bad(request, *reply);
  }
  return {};
}

// Values are appended to *rows flat, row after row, so value f of row r of this reply lies r *
// fields + f past the old end. The number of rows obtained follows from how much *rows grew.
Outcome HistorianClient::CursorRead(int32_t id, int32_t first, int32_t count, int32_t fields,
                                    std::vector<double> *rows) {
  std::string reply;
  const int32_t row_bytes = hs::RowBytes(fields);
  const Outcome o = RowRequest(Word(hs::kWordCursorRead) + std::to_string(id) + " " +
                                   std::to_string(first) + " " + std::to_string(count),
                               row_bytes, count, &reply, id);
  if (!o.ok()) return o;
  for (size_t off = 0; off < reply.size(); off += hs::kFieldBytes)
    rows->push_back(GetDouble(reply.data() + off));
  return {};
}

// The same request as CursorRead, for cursors whose rows are samples: a time and a value.
Outcome HistorianClient::CursorSamples(int32_t id, int32_t first, int32_t count,
                                       std::vector<sample> *out) {
  std::string reply;
  const Outcome o = RowRequest(Word(hs::kWordCursorRead) + std::to_string(id) + " " +
                                   std::to_string(first) + " " + std::to_string(count),
                               kSampleSize, count, &reply, id);
  if (o.ok()) DecodeSamples(reply, out);
  return o;
}

Outcome HistorianClient::CursorDestroy(int32_t id) {
  const Outcome o = Acknowledged(Word(hs::kWordCursorDestroy) + std::to_string(id), id);
  runs_.erase(id);
  return o;
}

Outcome HistorianClient::ValueAt(const std::string &point, std::span<const double> times,
                                 std::vector<double> *rows) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  if (times.empty() || times.size() > static_cast<size_t>(hs::kMaxTimes)) {
    return {Outcome::kBadArgument,
            "value_at takes 1 to " + std::to_string(hs::kMaxTimes) + " times in one request"};
  }
  std::string request = Word(hs::kWordValueAt) + point;
  for (const double t : times) request += " " + Seconds(t);
  std::string reply;
  const Outcome o =
      RowRequest(request, hs::RowBytes(hs::kAtFields), static_cast<int64_t>(times.size()), &reply);
  if (!o.ok()) return o;
  // Rows are matched to the times by position, so a reply with fewer rows than times, which
  // RowRequest lets through, is refused here.
  if (reply.size() != times.size() * hs::RowBytes(hs::kAtFields)) return Bad(request, reply);
  for (size_t off = 0; off < reply.size(); off += hs::kFieldBytes)
    rows->push_back(GetDouble(reply.data() + off));
  return {};
}

// Appends to *out and keeps what it held. Bytes after the last whole sample are ignored: 40 bytes
// at 16 a sample give two samples. Callers that must not lose such a tail check the size
// beforehand.
void DecodeSamples(std::string_view bytes, std::vector<sample> *out) {
  const char *p = bytes.data();
  const size_t n = bytes.size() / kSampleSize;
  const size_t at = out->size();
  out->resize(at + n);
  sample *dst = out->data() + at;
  for (size_t i = 0; i < n; ++i, p += kSampleSize)
    dst[i] = {GetDouble(p), GetDouble(p + hs::kFieldBytes)};
}

// The inverse of DecodeSamples for one sample: time first, then value, both little-endian.
std::string EncodeSample(const sample &s) {
  char bytes[kSampleSize];
  UT_PutLE64(bytes, std::bit_cast<uint64_t>(s.t));
  UT_PutLE64(bytes + hs::kFieldBytes, std::bit_cast<uint64_t>(s.v));
  return std::string(bytes, sizeof bytes);
}

// Opens an interpolation, asks its length, reads it page by page and destroys it. on_length may be
// empty, but on_page must be callable if there are samples. The span given to on_page is valid
// only during the call, since the page's storage is reused.
RangeResult ReadRange(HistorianClient *client, const std::string &point, double t0, double t1,
                      const std::function<void(int32_t count)> &on_length,
                      const std::function<bool(std::span<const sample>, int32_t)> &on_page) {
  RangeResult r;
  int32_t id = 0;
  r.outcome = client->Interpolate(t0, t1, point, &id);
  // Nothing was opened, so there is nothing to destroy.
  if (!r.outcome.ok()) return r;
  r.id = id;
  r.outcome = client->Length(id, &r.count);
  if (r.outcome.ok() && on_length) on_length(r.count);
  std::vector<sample> page;
  page.reserve(kPageSamples);
  for (int32_t done = 0; r.outcome.ok() && done < r.count;) {
    // The last page is cut to what remains, because Read demands exactly the count it asks for.
    // With pages of 100 and a count of 250, the reads are 100, 100 and 50, and on_page sees done
    // as 100, 200 and 250.
    const int32_t n = std::min(kPageSamples, r.count - done);
    page.clear();
    r.outcome = client->Read(id, done, n, &page);
    if (!r.outcome.ok()) break;
    done += n;
    // Stopping early at the callback's wish is no failure: the outcome stays ok and the buffer is
    // still destroyed below.
    if (!on_page(page, done)) break;
  }
  // The buffer lives in the historian until destroyed: destroy it even after a failure, but
  // report the first failure.
  const Outcome destroyed = client->Destroy(id);
  if (r.outcome.ok()) r.outcome = destroyed;
  return r;
}
