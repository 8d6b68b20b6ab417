// The historian's request protocol, client side.
#include "tools/qq_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The historian reads the point name with %s into its 2000-byte reply buffer.
constexpr size_t kMaxPointName = 1999;

// Starts with the highest byte, p[7], and shifts down to p[0], so the result does not depend on
// the machine's byte order: bytes 01 02 followed by six zeros give 0x0201. Eight bytes must be
// readable at p.
uint64_t GetLE64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Writes the lowest byte first, the order GetLE64 reads; p needs room for eight bytes.
void PutLE64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

double ToDouble(uint64_t bits) {
  double d;
  static_assert(sizeof d == sizeof bits);
  // Takes over the bit pattern unchanged. memcpy is the defined way to do this; reading through a
  // cast pointer would break the aliasing rules.
  memcpy(&d, &bits, sizeof d);
  return d;
}

uint64_t ToBits(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return bits;
}

// A number as the request's sscanf("%lf") reads it back exactly.
std::string Seconds(double t) {
  // Room for the longest "%.17g" text, 24 characters as in -1.7976931348623157e+308, and its zero
  // byte.
  char text[40];
  snprintf(text, sizeof text, "%.17g", t);
  return text;
}

// The text of a text reply: up to its zero byte, which must be the last byte.
bool ReplyText(const std::string &reply, std::string *text) {
  if (reply.empty() || reply.back() != '\0') return false;
  *text = reply.substr(0, reply.size() - 1);
  // A zero byte inside the text fails here, but *text has already been overwritten by then.
  return text->find('\0') == std::string::npos;
}

// Makes bytes fit for an error message: at most 40 are shown, those outside printable ASCII as
// escapes, so a zero byte reads \x00 and a large binary reply stays short.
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
    const unsigned char u = static_cast<unsigned char>(c);
    // The name goes out as the last word of a space-separated request, so a blank would split it.
    // Bytes from 0x80 up pass, which admits UTF-8 names; without the unsigned cast they would
    // compare as negative where char is signed.
    if (u <= 0x20 || u == 0x7f) {
      *why = "the point name \"" + Printable(name) +
             "\" holds white space or a control character; point names are one word";
      return false;
    }
  }
  return true;
}

// Sorts one exchange into an outcome: a failed exchange is kUnreachable, a nonzero status or
// malformed text kBadReply, the text ERROR kRefused. *text is written in the refused case too, so
// callers must check the outcome before using it.
Outcome HistorianClient::TextRequest(const std::string &request, std::string *text) {
  std::string reply, error;
  int status = 0;
  if (!transport_->Exchange(request, &reply, &status, &error)) {
    return {Outcome::kUnreachable, error};
  }
  if (status != 0 || !ReplyText(reply, text)) return Bad(request, reply);
  if (*text == "ERROR") return {Outcome::kRefused, {}};
  return {};
}

Outcome HistorianClient::Acknowledged(const std::string &request) {
  std::string text;
  Outcome o = TextRequest(request, &text);
  // ReplyText cut off the zero byte; it is put back so that Bad reports the length that was
  // received, 3 bytes for the text "OK".
  if (o.ok() && text != "EOK") return Bad(request, text + '\0');
  return o;
}

Outcome HistorianClient::NumberRequest(const std::string &request, int32_t *number) {
  std::string text;
  Outcome o = TextRequest(request, &text);
  if (!o.ok()) return o;
  int32_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number that fits: "12x" stops at the x and 3000000000 is out of
  // range for int32_t. *number keeps its old value in both cases.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Bad(request, text + '\0');
  }
  *number = v;
  return {};
}

Outcome HistorianClient::Interpolate(double t0, double t1, const std::string &point, int32_t *id) {
  std::string why;
  if (!ValidPointName(point, &why)) return {Outcome::kBadArgument, why};
  return NumberRequest("interpolate " + Seconds(t0) + " " + Seconds(t1) + " " + point, id);
}

Outcome HistorianClient::Length(int32_t id, int32_t *count) {
  Outcome o = NumberRequest("buffer_id_lenght " + std::to_string(id), count);
  if (o.ok() && *count < 0) return Bad("buffer_id_lenght", std::to_string(*count) + '\0');
  return o;
}

Outcome HistorianClient::Read(int32_t id, int32_t first, int32_t count, std::vector<sample> *out) {
  const std::string request = "buffer_id_read " + std::to_string(id) + " " + std::to_string(first) +
                              " " + std::to_string(count);
  std::string reply, error;
  int status = 0;
  if (!transport_->Exchange(request, &reply, &status, &error)) {
    return {Outcome::kUnreachable, error};
  }
  // Samples come raw, without a terminator; a failure is the text "ERROR". The two cannot be
  // mistaken: 6 bytes are no whole number of samples.
  if (status == 0 && reply.size() == static_cast<size_t>(count) * kSampleSize) {
    DecodeSamples(reply, out);
    return {};
  }
  // The length 6 takes in the literal's zero byte, which is part of the reply.
  if (status == 0 && reply == std::string("ERROR", 6)) return {Outcome::kRefused, {}};
  return Bad(request, reply);
}

Outcome HistorianClient::Destroy(int32_t id) {
  return Acknowledged("buffer_id_destroy " + std::to_string(id));
}

Outcome HistorianClient::Flush() {
  return Acknowledged("flush");
}

Outcome HistorianClient::StartNewFile() {
  return Acknowledged("start_new_file");
}

Outcome HistorianClient::DeleteOldFiles(double cutoff) {
  return Acknowledged("delete_old_files " + Seconds(cutoff));
}

void DecodeSamples(std::string_view bytes, std::vector<sample> *out) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  // Appends without clearing *out; leftover bytes too few for a whole sample are ignored.
  for (size_t off = 0; off + kSampleSize <= bytes.size(); off += kSampleSize) {
    out->push_back({ToDouble(GetLE64(p + off)), ToDouble(GetLE64(p + off + 8))});
  }
}

// Time first, then value, eight bytes each: the layout DecodeSamples reads.
std::string EncodeSample(const sample &s) {
  unsigned char bytes[kSampleSize];
  PutLE64(bytes, ToBits(s.t));
  PutLE64(bytes + 8, ToBits(s.v));
  return std::string(reinterpret_cast<char *>(bytes), sizeof bytes);
}

// Has the historian build a buffer for the range, asks its length, fetches it page by page and
// destroys it. A failed Interpolate returns at once, as there is no buffer to destroy then; every
// later path reaches Destroy.
RangeResult ReadRange(HistorianClient *client, const std::string &point, double t0, double t1,
                      const std::function<void(int32_t count)> &on_length,
                      const std::function<bool(std::span<const sample>, int32_t)> &on_page) {
  RangeResult r;
  int32_t id = 0;
  r.outcome = client->Interpolate(t0, t1, point, &id);
  if (!r.outcome.ok()) return r;
  r.id = id;
  r.outcome = client->Length(id, &r.count);
  if (r.outcome.ok() && on_length) on_length(r.count);
  std::vector<sample> page;
  page.reserve(kPageSamples);
  for (int32_t done = 0; r.outcome.ok() && done < r.count;) {
    const int32_t n = std::min(kPageSamples, r.count - done);
    // The one vector is reused for each page, since Read appends; the span given to on_page is
    // therefore valid only during that call.
    page.clear();
    r.outcome = client->Read(id, done, n, &page);
    if (!r.outcome.ok()) break;
    done += n;
    // A false from on_page ends the reading early without an error: the outcome stays ok and
    // r.count still holds the full length.
    if (!on_page(page, done)) break;
  }
  // The buffer lives in the historian until destroyed: destroy it even after a failure, but
  // report the first failure.
  const Outcome destroyed = client->Destroy(id);
  if (r.outcome.ok()) r.outcome = destroyed;
  return r;
}
