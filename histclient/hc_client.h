// The client side of the historian's request protocol (historian/protocol.h): the request
// texts, the decoding of the replies ("EOK", "ERROR", a number, raw samples, rows) and a range
// read of a query buffer page by page. The exchange itself goes through a Transport, so the
// protocol can be tested without a node. The exact and processed reads built on it are in
// histclient/hc_reads.h. Used by qlquery and the HTTP gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "historian/protocol.h"
#include "util/ut_sample.h"

// A buffer_id_read takes at most this many samples: the historian's reply buffer holds 2000
// bytes.
constexpr int32_t kPageSamples = hs::kPageSamples;

// Why a request bound to a run of the historian that has ended was not sent.
constexpr const char *kRunEnded = "the historian restarted: what was open in it went with it";

// One synchronous exchange with the historian.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request text (with its terminating zero byte) and waits for the reply: its data
  // bytes and the status of its header. False when it cannot be delivered; *error says why.
  virtual bool Exchange(std::string_view request, std::string *reply, int *status,
                        std::string *error) = 0;
  // The same within one run of the historian, since the ids of its query buffers and cursors
  // name them only in the run that made them. *run becomes the run that answered (counted from
  // 1 by the transport, a new one at each lookup of the historian). Given a run (*run not 0),
  // a request that could only go to another run fails instead, and *error says so. A transport
  // that knows one run only answers as Exchange, in run 1.
  virtual bool ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                          std::string *error);
};

struct Outcome {
  enum Code {
    kOk,
    kRefused,      // the historian answered "ERROR"
    kUnreachable,  // the request did not reach the historian, or no reply came
    kBadReply,     // a reply this client cannot read
    kBadArgument,  // refused before sending (a point name the protocol cannot carry)
    // A read of a point the historian records, refused (a data file it cannot read, a cursor
    // it released, too little memory): never said by one request, only by the reads of
    // histclient/hc_reads.h, which tell it apart from a point that is not recorded.
    kReadFailed,
  } code = kOk;
  std::string detail;  // for kUnreachable, kBadReply and kReadFailed: what happened

  bool ok() const { return code == kOk; }
};

// Checks a point name before it goes into a request: the historian reads it as one word.
// False with *why for an empty name, white space or control characters, or a name too long.
bool ValidPointName(std::string_view name, std::string *why);

class HistorianClient {
 public:
  explicit HistorianClient(Transport *transport) : transport_(transport) {}

  // The id of a new query buffer holding the point's samples from t0 to t1, gap-filled.
  // kRefused when the historian does not record the point.
  Outcome Interpolate(double t0, double t1, const std::string &point, int32_t *id);
  Outcome Length(int32_t id, int32_t *count);
  // Samples first .. first + count - 1 (count at most kPageSamples), appended to *out.
  Outcome Read(int32_t id, int32_t first, int32_t count, std::vector<sample> *out);
  Outcome Destroy(int32_t id);
  // Cursors (stored_open, processed_open, plot_open): the id of a new cursor.
  Outcome StoredOpen(double t0, double t1, const std::string &point, int32_t *id);
  Outcome ProcessedOpen(double t0, double t1, double step, const std::string &point, int32_t *id);
  Outcome PlotOpen(double t0, double t1, int32_t columns, const std::string &point, int32_t *id);
  // Rows first .. first + count - 1 of a cursor whose rows hold `fields` doubles each, appended
  // to *rows; fewer than count (perhaps none) at the end of the cursor.
  Outcome CursorRead(int32_t id, int32_t first, int32_t count, int32_t fields,
                     std::vector<double> *rows);
  // The same for a stored cursor, whose rows are samples.
  Outcome CursorSamples(int32_t id, int32_t first, int32_t count, std::vector<sample> *out);
  Outcome CursorDestroy(int32_t id);
  // value_at: hs::kAtFields doubles per time (the time, the sample in force: t, v; NaN for
  // none) appended to *rows; at most hs::kMaxTimes times.
  Outcome ValueAt(const std::string &point, std::span<const double> times,
                  std::vector<double> *rows);
  Outcome Flush();
  Outcome StartNewFile();
  Outcome DeleteOldFiles(double cutoff);

 private:
  // Sends `request` in the run of the historian that made buffer or cursor `id` (0: any run,
  // and *run, when given, becomes the run that answered).
  Outcome Send(const std::string &request, int32_t id, uint64_t *run, std::string *reply,
               int *status);
  // Sends `request`; a text reply comes back in *text (without its zero byte).
  Outcome TextRequest(const std::string &request, std::string *text, int32_t id = 0,
                      uint64_t *run = nullptr);
  // A request answered "EOK" or "ERROR".
  Outcome Acknowledged(const std::string &request, int32_t id = 0);
  Outcome NumberRequest(const std::string &request, int32_t *number, int32_t id = 0,
                        uint64_t *run = nullptr);
  // A request that makes a buffer or cursor: its id, noted with the run that made it.
  Outcome OpenRequest(const std::string &request, int32_t *id);
  // A request answered with raw bytes: a whole number of rows of row_bytes, at most most_rows,
  // or "ERROR".
  Outcome RowRequest(const std::string &request, int32_t row_bytes, int64_t most_rows,
                     std::string *reply, int32_t id = 0);

  Transport *transport_;
  std::map<int32_t, uint64_t> runs_;  // the run each open buffer or cursor was made in
};

// Reads the range of one point through a query buffer: interpolate, length, pages of at most
// kPageSamples, destroy. `on_length` hears the number of samples before the first page;
// `on_page` gets each page and the number of samples delivered so far, and may stop early by
// returning false. The buffer is destroyed in every case once it was made. Holds one page.
struct RangeResult {
  Outcome outcome;
  int32_t count = 0;  // samples in the buffer
  int32_t id = 0;     // the query buffer's id, 0 when none was made
};
RangeResult ReadRange(
    HistorianClient *client, const std::string &point, double t0, double t1,
    const std::function<void(int32_t count)> &on_length,
    const std::function<bool(std::span<const sample> page, int32_t done)> &on_page);

// Appends the samples in `bytes`, 16 bytes each (two little-endian doubles t, v); a torn tail is
// left out.
void DecodeSamples(std::string_view bytes, std::vector<sample> *out);
// The 16 bytes of one sample, for fakes and tests.
std::string EncodeSample(const sample &s);
