// The HTTP routes.
//
// 1. A streamed answer holds one cursor (one query buffer in the historian per point it
//    reads at once) and at most one chunk of text; the cursor goes, and its buffer with it,
//    when the answer ends, fails or its client goes away.
// 2. Status and headers are decided before the first byte of a body: the points are checked
//    and the first buffer made first. A failure later cuts the chunked body short, so a client
//    never takes a partial answer for a whole one.
// 3. Only the files loaded by LoadStatic are served; no request path is ever used to open one.
#include "qlweb/wb_api.h"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include "historian/protocol.h"
#include "qlweb/wb_link.h"
#include "qlweb/wb_params.h"
#include "qlweb/wb_prom.h"
#include "qlweb/wb_request.h"
#include "qlweb/wb_stream.h"
#include "tools/qq_escape.h"
#include "tools/qq_time.h"

namespace {

// A soft limit: the producers test it before they start a row, so a chunk can end past it by part
// of a row. Text that has reached it goes out and the next call of Fill carries on.
constexpr size_t kChunkBytes = 64 * 1024;          // text gathered before a chunk goes out
constexpr size_t kChunkRoom = kChunkBytes + 4096;  // a chunk and the row that passes its end
constexpr int kLiveWaitMs = 10000;                 // a comment line keeps an idle event stream open
constexpr const char *kCsv = "text/csv; charset=utf-8";
constexpr const char *kJson = "application/json";
// Room for one row of a range without its point: two numbers, a kind and the marks around them.
constexpr size_t kRowChars = 2 * kNumberChars + 24;

using Clock = std::chrono::steady_clock;

// Copies the text at p; the end of what it copied.
char *PutText(char *p, const char *text) {
  while (*text != '\0') *p++ = *text++;
  return p;
}

// The fallback serves only a parameter that is absent. One given without a value comes back as
// empty text, so "format=" reaches WantCsv as "" and is refused instead of becoming json.
std::string Param(const httplib::Request &req, const char *name, const char *fallback = "") {
  return req.has_param(name) ? req.get_param_value(name) : fallback;
}

// False means json or a refusal, so a caller has to look at res.status after the call: 400 or more
// says that the answer is already written and the handler must return.
bool WantCsv(const httplib::Request &req, httplib::Response &res) {
  const std::string f = Param(req, "format", "json");
  if (f == "csv") return true;
  if (f != "json") Fail(res, 400, "parameter \"format\": \"" + f + "\" is not json or csv");
  return false;
}

// The time range of a read: from (default -1h) and to (default now), from before to.
bool TimeRange(const httplib::Request &req, httplib::Response &res, double *t0, double *t1) {
  // Both ends are read against the same instant. With two readings of the clock, "-1h" to "now"
  // would span slightly more than an hour.
  const double now = NowSeconds();
  std::string error;
  if (!ParseTimeParam("from", Param(req, "from", "-1h"), now, t0, &error) ||
      !ParseTimeParam("to", Param(req, "to", "now"), now, t1, &error)) {
    Fail(res, 400, error);
    return false;
  }
  // Equal ends pass, so a range may be a single instant. Callers that divide the range into parts,
  // such as Plot, refuse the empty range themselves.
  if (*t1 < *t0) {
    Fail(res, 400, "the range ends before it starts: \"to\" must not be before \"from\"");
    return false;
  }
  return true;
}

// A number as Number writes it, at p (room for kNumberChars); the end of what it wrote.
char *PutNumber(char *p, double v) {
  // JSON has no form for infinity or NaN, so null stands in for them. The CSV rows of
  // RangeProducer come through here too and show the same word.
  if (!std::isfinite(v)) return PutText(p, "null");
  return AppendNumber(p, v);
}

// An absent value is an empty field in CSV and null in JSON, so a missing minimum is never
// mistaken for zero.
std::string Cell(const std::optional<double> &v, bool csv) {
  return v ? Number(*v) : (csv ? "" : "null");
}

// Counts one open stream for as long as it lives.
struct StreamSlot {
  // The constructor counts nothing: TakeStream has already raised both counters, and the
  // destructor lowers them. A slot must therefore be made right after TakeStream succeeds, or a
  // return in between would keep the place taken for good. Copying is deleted because a second
  // destructor would lower the counters twice.
  StreamSlot(std::atomic<size_t> *o, Metrics *m) : open(o), metrics(m) {}
  StreamSlot(const StreamSlot &) = delete;
  StreamSlot &operator=(const StreamSlot &) = delete;
  std::atomic<size_t> *open;
  Metrics *metrics;
  ~StreamSlot() {
    --*open;
    --metrics->streams_open;
  }
};

// Keeps the metric of query buffers held in step with a cursor's.
class BufferGauge {
 public:
  explicit BufferGauge(Metrics *m) : m_(m) {}
  ~BufferGauge() { Set(0); }
  // Adds only the change to the shared metric, so the gauges of several streams sum up in it.
  // Going from 3 held to 1 adds -2, and the destructor's Set(0) gives back whatever is still
  // counted.
  void Set(int32_t n) {
    m_->buffers_held += n - held_;
    held_ = n;
  }

 private:
  Metrics *m_;
  int32_t held_ = 0;
};

// Writes the raw rows of one or more points, one series after another, with one series' cursor
// open at a time. The first cursor comes in already open, so a failure to open it can still become
// an error status; the later ones are opened inside Fill. The Source is borrowed and must outlive
// the producer.
class RangeProducer : public Producer {
 public:
  RangeProducer(Metrics *m, std::vector<std::string> points, double t0, double t1, RangeMode mode,
                bool csv, Source *source, std::unique_ptr<RangeCursor> first)
      : gauge_(m),
        points_(std::move(points)),
        t0_(t0),
        t1_(t1),
        mode_(mode),
        csv_(csv),
        source_(source),
        cursor_(ReadAhead(std::move(first))) {
    gauge_.Set(cursor_->buffers());
  }

  // Appends to *out until the chunk is full or the last series ends, and sets *done only in the
  // second case. Where it stopped is kept in index_, page_, next_ and first_row_, so the next call
  // resumes in the middle of a page if need be.
  Outcome Fill(std::string *out, bool *done) override {
    const bool many = points_.size() > 1;
    // The exact mode leaves the kind column out of the CSV head and rows. JSON rows carry the kind
    // in every mode.
    const bool kinds = mode_ != RangeMode::kExact;
    if (!started_) {
      started_ = true;
      if (csv_) {
        *out += many ? "point,t,v" : "t,v";
        *out += kinds ? ",kind\n" : "\n";
      } else {
        const char *mode = mode_ == RangeMode::kExact    ? "exact"
                           : mode_ == RangeMode::kBounds ? "bounds"
                                                         : "served";
        *out += "{\"from\":" + Number(t0_) + ",\"to\":" + Number(t1_) + ",\"mode\":\"" + mode +
                "\",\"series\":[";
      }
      OpenSeries(out);
    }
    // Each turn does one thing: fetch a page, move to the next series, or write rows. The size is
    // tested again in between, because the heads of many empty series can fill a chunk without a
    // single row.
    while (out->size() < kChunkBytes) {
      if (next_ == page_.size()) {
        page_.clear();
        next_ = 0;
        Outcome o = cursor_->Next(&page_);
        // Set before the outcome is looked at, so that the metric also follows a cursor whose read
        // has just failed.
        gauge_.Set(cursor_->buffers());
        if (!o.ok()) return o;
        // An empty page from a successful read is the end of the series. A page with rows goes
        // back to the loop's test and is written by WriteRows on the next turn.
        if (!page_.empty()) continue;
        // Closes the rows array and the series object that OpenSeries opened. After the last
        // series a second pair closes the array of series and the whole answer, so a JSON text of
        // one series ends in "]}]}".
        if (!csv_) *out += "]}";
        if (++index_ == points_.size()) {
          if (!csv_) *out += "]}\n";
          *done = true;
          return {};
        }
        // The finished cursor goes before the next is opened. Without this the stream would hold
        // the buffers of two series at once for the length of the open.
        cursor_.reset();
        o = source_->OpenRange(points_[index_], t0_, t1_, mode_, &cursor_);
        // The answer is under way by now, so a failure can no longer change its status. It is
        // returned to the caller, and Stream then stops the body short.
        if (!o.ok()) return o;
        cursor_ = ReadAhead(std::move(cursor_));
        gauge_.Set(cursor_->buffers());
        if (!csv_) *out += ",";
        OpenSeries(out);
        continue;
      }
      WriteRows(out, many, kinds);
    }
    return {};
  }

 private:
  // Rows of the page until the chunk is full; the rest waits for the next chunk. They are
  // written straight into *out's room, grown first by what the last row may need past the
  // chunk's end, then cut back to what was written.
  void WriteRows(std::string *out, bool many, bool kinds) {
    // The quoted name is made once per call and copied into the rows. It is empty for JSON, where
    // OpenSeries has written the name, and for a CSV of one point, which has no point column.
    const std::string name = csv_ && many ? CsvField(points_[index_]) : std::string();
    const size_t used = out->size();
    // The resize below assumes less text than a full chunk. With more, it could cut off text
    // already written and leave p beyond the string's end.
    if (used >= kChunkBytes) return;
    // A row may start at the last byte before the chunk's end, so room for one whole row must
    // follow it. The JSON marks take 7 characters, a comma, "[", a comma, ',"' and '"]', which
    // leaves 17 of kRowChars' 24 for the kind's name. A longer kind or a new field needs a larger
    // kRowChars, since the writes below check no bounds.
    out->resize(kChunkBytes + kRowChars + (many ? name.size() + 1 : 0));
    // Both pointers are taken after the resize, which may move the string's storage.
    char *p = out->data() + used;
    const char *full = out->data() + kChunkBytes;
    while (next_ < page_.size() && p < full) {
      const Row &r = page_[next_++];
      if (csv_) {
        if (many) p = std::copy(name.begin(), name.end(), p), *p++ = ',';
        p = PutNumber(p, r.t);
        *p++ = ',';
        p = PutNumber(p, r.v);
        if (kinds) *p++ = ',', p = PutText(p, RowKindName(r.kind));
        *p++ = '\n';
      } else {
        // The flag is a member because the rows of a series can spread over several pages and
        // chunks. OpenSeries sets it again, so that each series starts without a comma.
        if (!first_row_) *p++ = ',';
        first_row_ = false;
        *p++ = '[';
        p = PutNumber(p, r.t);
        *p++ = ',';
        p = PutNumber(p, r.v);
        p = PutText(p, ",\"");
        p = PutText(p, RowKindName(r.kind));
        p = PutText(p, "\"]");
      }
    }
    // Drops the unused room. Without this cut the filler characters of the resize would go to the
    // client after the last row.
    out->resize(static_cast<size_t>(p - out->data()));
  }

  void OpenSeries(std::string *out) {
    if (!csv_) *out += "{\"point\":" + JsonString(points_[index_]) + ",\"rows\":[";
    first_row_ = true;
  }

  BufferGauge gauge_;
  std::vector<std::string> points_;
  // The series being written, as a position in points_. It moves on when a cursor runs dry, and
  // reaching points_.size() ends the answer.
  size_t index_ = 0;
  double t0_, t1_;
  RangeMode mode_;
  bool csv_, started_ = false, first_row_ = true;
  Source *source_;
  std::unique_ptr<RangeCursor> cursor_;
  // The rows of the cursor's last read. Those before next_ are already in a chunk, and a new read
  // is made only when next_ reaches the end.
  std::vector<Row> page_;
  size_t next_ = 0;  // the first row of page_ not yet written
};

// The order here is the order of the cells in IntervalProducer::Fill. A column added or moved in
// one place must change in the other, or the values stand under the wrong names.
const char *const kIntervalColumns[] = {"t",   "count", "first", "last", "min",
                                        "max", "mean",  "twa",   "start"};

// Writes the aggregates of one point, a row per interval. The step and the count n appear in the
// JSON head as the caller worked them out; the rows themselves end when the cursor returns an
// empty page, not after n of them.
class IntervalProducer : public Producer {
 public:
  IntervalProducer(Metrics *m, std::string point, double t0, double step, int64_t n, bool csv,
                   std::unique_ptr<IntervalCursor> cursor)
      : gauge_(m),
        point_(std::move(point)),
        t0_(t0),
        step_(step),
        n_(n),
        csv_(csv),
        cursor_(std::move(cursor)) {
    // The cursor is counted as one buffer from here until it runs dry, or until the producer goes
    // if the stream is cut off earlier.
    gauge_.Set(1);
  }

  Outcome Fill(std::string *out, bool *done) override {
    if (!started_) {
      started_ = true;
      if (csv_) {
        // The test compares pointers, not text: only the array's first entry is the same pointer
        // as kIntervalColumns[0], so the comma is left out before that one alone.
        for (const char *c : kIntervalColumns)
          *out += std::string(c == kIntervalColumns[0] ? "" : ",") + c;
        *out += '\n';
      } else {
        *out += "{\"point\":" + JsonString(point_) + ",\"from\":" + Number(t0_) +
                ",\"step\":" + Number(step_) + ",\"intervals\":" + std::to_string(n_) +
                ",\"columns\":[";
        for (const char *c : kIntervalColumns)
          *out += std::string(c == kIntervalColumns[0] ? "" : ",") + JsonString(c);
        *out += "],\"rows\":[";
      }
    }
    while (out->size() < kChunkBytes) {
      if (next_ == page_.size()) {
        page_.clear();
        next_ = 0;
        Outcome o = cursor_->Next(&page_);
        if (!o.ok()) return o;
        if (page_.empty()) {
          // Lowered at once instead of in the destructor, because the producer may live on until
          // the last chunk has been sent.
          gauge_.Set(0);
          if (!csv_) *out += "]}\n";
          *done = true;
          return {};
        }
      }
      // Intervals of the page until the chunk is full; the rest waits for the next chunk.
      while (next_ < page_.size() && out->size() < kChunkBytes) {
        // Rows are appended at the string's end here, so no room has to be worked out in advance
        // as in RangeProducer::WriteRows. The last row may carry the chunk past its size.
        const Interval &i = page_[next_++];
        const char *sep = csv_ ? "," : ",";
        if (!csv_) *out += first_ ? "[" : ",[";
        first_ = false;
        *out += Number(i.t) + sep + std::to_string(i.count) + sep + Cell(i.first, csv_) + sep +
                Cell(i.last, csv_) + sep + Cell(i.min, csv_) + sep + Cell(i.max, csv_) + sep +
                Cell(i.mean, csv_) + sep + Cell(i.twa, csv_) + sep + Cell(i.start, csv_);
        *out += csv_ ? "\n" : "]";
      }
    }
    return {};
  }

 private:
  BufferGauge gauge_;
  std::string point_;
  double t0_, step_;
  int64_t n_;
  bool csv_, started_ = false, first_ = true;
  std::unique_ptr<IntervalCursor> cursor_;
  std::vector<Interval> page_;
  size_t next_ = 0;  // the first interval of page_ not yet written
};

// Several points on one time column: the value in force at each step.
class WideProducer : public Producer {
 public:
  // The cursors must stand in the order of the points and share one start, end and step, as Export
  // opens them. Rows are put together by position in the queues and never matched by time. queued_
  // takes its length from the member cursors_, so cursors_ has to be declared before it.
  WideProducer(Metrics *m, std::vector<std::string> points, bool csv,
               std::vector<std::unique_ptr<IntervalCursor>> cursors)
      : gauge_(m),
        points_(std::move(points)),
        csv_(csv),
        cursors_(std::move(cursors)),
        queued_(cursors_.size()) {
    gauge_.Set(static_cast<int32_t>(cursors_.size()));
  }

  Outcome Fill(std::string *out, bool *done) override {
    if (!started_) {
      started_ = true;
      if (csv_) {
        *out += "t";
        for (const std::string &p : points_) *out += "," + CsvField(p);
        *out += '\n';
      } else {
        *out += "{\"columns\":[\"t\"";
        for (const std::string &p : points_) *out += "," + JsonString(p);
        *out += "],\"rows\":[";
      }
    }
    while (out->size() < kChunkBytes) {
      // Only a point whose queue ran empty reads again, so the cursors may return pages of
      // different lengths. If A has 3 intervals queued and B has 2, two rows are written, A keeps
      // one, and only B is read on the next turn.
      for (size_t k = 0; k < cursors_.size(); ++k) {
        if (!queued_[k].empty()) continue;
        std::vector<Interval> page;
        Outcome o = cursors_[k]->Next(&page);
        if (!o.ok()) return o;
        // A row needs an interval from each point, so the first cursor with nothing left ends the
        // table. Intervals still queued for other points are not written.
        if (page.empty()) {
          gauge_.Set(0);
          if (!csv_) *out += "]}\n";
          *done = true;
          return {};
        }
        queued_[k].insert(queued_[k].end(), page.begin(), page.end());
      }
      // Rows while every point has an interval queued, until the chunk is full.
      while (out->size() < kChunkBytes) {
        bool all = true;
        for (const auto &q : queued_) all = all && !q.empty();
        if (!all) break;
        if (!csv_) *out += first_ ? "[" : ",[";
        // The row's time comes from the first point alone, which holds for the others because they
        // share the grid. Each then gives its start value, empty or null where it has none, and
        // loses its front interval so that the queues stay in step.
        first_ = false;
        *out += Number(queued_[0].front().t);
        for (auto &q : queued_) {
          *out += ',' + Cell(q.front().start, csv_);
          q.pop_front();
        }
        *out += csv_ ? "\n" : "]";
      }
    }
    return {};
  }

 private:
  BufferGauge gauge_;
  std::vector<std::string> points_;
  bool csv_, started_ = false, first_ = true;
  std::vector<std::unique_ptr<IntervalCursor>> cursors_;
  std::vector<std::deque<Interval>> queued_;
};

// Hands a producer's text to the client chunk by chunk, the next chunk made while the last
// one is sent.
void Stream(httplib::Response &res, const char *type, std::shared_ptr<Producer> producer,
            std::shared_ptr<StreamSlot> slot, Metrics *metrics, const std::atomic<bool> *stop) {
  // Shared pointers, because the content provider below is stored in the response and called long
  // after this function has returned. The slot travels with them, so the stream counts as open
  // until the response lets the provider go.
  auto ahead = std::make_shared<FillAhead>(std::move(producer), kChunkRoom);
  // The chunk being sent; its buffer goes back for the chunks to come.
  auto chunk = std::make_shared<std::string>();
  res.set_chunked_content_provider(
      type, [ahead, chunk, slot, metrics, stop](size_t, httplib::DataSink &sink) {
        // False makes the library drop the connection without the mark that ends a chunked body.
        // The stop flag is read through a pointer into WebApi, which must therefore outlive the
        // responses.
        if (*stop) return false;
        bool done = false;
        if (!ahead->Take(chunk.get(), &done)) return false;
        // The last chunk can be empty. It is not written, because in chunked coding a chunk of
        // length zero means the end of the body, which is left to sink.done().
        if (!chunk->empty()) {
          if (!sink.write(chunk->data(), chunk->size())) return false;
          metrics->Sent(static_cast<int64_t>(chunk->size()));
        }
        // Comes after the write, as the last text and the end arrive together from Take.
        if (done) sink.done();
        return true;
      });
}

// Whether a Host header names this machine's loopback: localhost, 127.x.y.z or [::1], with or
// without a port. A page of another site that a rebound DNS name brings to 127.0.0.1 names its
// own host, and is refused.
bool LoopbackHost(const std::string &host) {
  std::string name = host;
  // An IPv6 address holds colons itself, so its brackets are used to find its end: "[::1]:8080"
  // gives "::1". Without a closing bracket the text stays whole and matches none of the names
  // below.
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    name = close == std::string::npos ? name : name.substr(1, close - 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
    // Cuts off the port: "localhost:8080" becomes "localhost".
    name = name.substr(0, colon);
  }
  // Host names do not depend on case. The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (name == "localhost" || name == "::1") return true;
  // Both tests are needed: the prefix alone would also accept a name like 127.example.org, which
  // the second refuses for its letters.
  if (name.rfind("127.", 0) != 0) return false;
  return name.find_first_not_of("0123456789.") == std::string::npos;
}

// What the library's own refusals mean, in words.
std::string StatusText(int status) {
  // A 404 is not listed here, because the error handler in Install words that one itself, with the
  // path in it.
  switch (status) {
    case 400:
      return "the request could not be read (a header too long or malformed)";
    case 405:
      return "method not allowed: reads are GET, writes are POST";
    case 413:
      return "the request body is larger than " + std::to_string(kMaxPayload) + " bytes";
    case 414:
      return "the request line is too long";
    case 416:
      return "range not satisfiable";
    default:
      return "HTTP status " + std::to_string(status);
  }
}

// The second field of statm is the resident size in pages, hence the factor. If the file cannot be
// read the result is 0, not an error.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// Gives a refusal its JSON form, with the status in the body as well as in the response. The body
// matters beyond its text: the error handler in Install leaves a response alone when it has one.
// Handlers must return after this call, as nothing here ends the request.
void Fail(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_content(
      "{\"error\":" + JsonString(message) + ",\"status\":" + std::to_string(status) + "}\n", kJson);
}

// Takes the four pointers without owning them. They have to stay valid for as long as the server
// can call a handler or a stream's provider.
WebApi::WebApi(NodeLink *link, Source *source, LiveHub *live, Metrics *metrics, WebOptions options)
    : link_(link), source_(source), live_(live), metrics_(metrics), options_(std::move(options)) {}

// Reads the page's files into memory under their URLs, before requests need them. It stops at the
// first file that cannot be read and says which; files read up to then stay in files_. A changed
// file on disk is seen only after another load.
bool WebApi::LoadStatic(std::string *error) {
  struct Entry {
    const char *url, *file, *type;
  };
  // A URL added here must also be in the pattern of the "page" route in Install; otherwise the
  // file is loaded but no request reaches it.
  static const Entry kFiles[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/uPlot.iife.min.js", "node_modules/uplot/dist/uPlot.iife.min.js",
       "text/javascript; charset=utf-8"},
      {"/uPlot.min.css", "node_modules/uplot/dist/uPlot.min.css", "text/css; charset=utf-8"},
  };
  for (const Entry &e : kFiles) {
    const std::string path = options_.web_root + "/" + e.file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read " + path +
               (std::string(e.file).rfind("node_modules", 0) == 0
                    ? ": run \"npm ci\" in the web folder first"
                    : ": --web-root names the folder of the trend page");
      return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    files_[e.url] = StaticFile{e.type, s.str()};
  }
  return true;
}

// Registers a handler under a pattern, wrapped so that each call is timed and counted under the
// given name. The lambdas keep this WebApi's address, so it must outlive the server.
void WebApi::Route(httplib::Server *server, bool post, const std::string &pattern,
                   const std::string &name, Handler handler) {
  // The handler sees the request with its parameters as RequestParams splits them, and the
  // body read by ReadBody.
  auto run = [this, name, handler](const httplib::Request &req, httplib::Response &res,
                                   std::string body) {
    const auto start = Clock::now();
    // The library hands over a const request, so the parameters and body are set on a copy. The
    // parameters are worked out before the body is moved away, since RequestParams reads it.
    httplib::Request own = req;
    own.params = RequestParams(req, body);
    own.body = std::move(body);
    (this->*handler)(own, res);
    // For a streamed answer this is the time until the stream was set up, not until its body was
    // sent.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The library marks a status that no handler has set with -1 and sends it as 200, so it is
    // counted as 200.
    metrics_->Request(name, res.status == -1 ? 200 : res.status, seconds);
    // Counts the answers that were built whole. A streamed one has an empty body here, and its
    // bytes are counted as its provider sends them, so nothing is counted twice.
    if (!res.body.empty()) metrics_->Sent(static_cast<int64_t>(res.body.size()));
  };
  if (post) {
    server->Post(pattern, [run](const httplib::Request &req, httplib::Response &res,
                                const httplib::ContentReader &reader) {
      std::string body;
      // When ReadBody returns false the handler does not run, so a write is never started with a
      // body that could not be read.
      if (ReadBody(req, res, reader, &body)) run(req, res, std::move(body));
    });
  } else {
    server->Get(pattern,
                [run](const httplib::Request &req, httplib::Response &res) { run(req, res, {}); });
  }
}

void WebApi::Install(httplib::Server *server) {
  server->set_payload_max_length(kMaxPayload);
  // Runs before a route is chosen. These refusals therefore hold for the Prometheus routes and the
  // page as well, and Handled keeps the handlers from running.
  server->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    if (options_.loopback && req.has_header("Host") &&
        !LoopbackHost(req.get_header_value("Host"))) {
      Fail(res, 403,
           "the Host header names another machine: qlweb on loopback answers requests for "
           "localhost, 127.0.0.1 or [::1] only");
      metrics_->Request("refused", 403, 0);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the text after the "?" counts: in "/a?bc" the mark is at 2 and the size is 5, which
    // gives 2 bytes. The length is checked before the handlers' own splitting of the parameters.
    const size_t q = req.target.find('?');
    if (q != std::string::npos && req.target.size() - q - 1 > kMaxQueryLength) {
      Fail(res, 414, "the query is longer than " + std::to_string(kMaxQueryLength) + " bytes");
      metrics_->Request("refused", 414, 0);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Failures that the library answers itself (no route, a request it cannot read) get the same
  // JSON form as the API's own.
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request &req, httplib::Response &res) {
        // The library calls this for any error status, including those the handlers set. An answer
        // that already has a body came from Fail and must keep its own message.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message = StatusText(res.status);
        if (res.status == 404)
          message = "no such path: " + req.path + " (the API is under /api/v1/)";
        Fail(res, res.status, message);
        metrics_->Request("unmatched", res.status, 0);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // An exception from a handler becomes a plain 500. Its text is not passed on to the client.
  server->set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        Fail(res, 500, "qlweb failed to answer this request");
      });

  Route(server, false, "/api/v1/points", "points", &WebApi::Points);
  // A pattern has to match the whole path. The group takes one segment without a slash and is what
  // the handler reads as req.matches[1].
  Route(server, false, R"(/api/v1/points/([^/]+))", "point", &WebApi::Point);
  Route(server, false, "/api/v1/range", "range", &WebApi::Range);
  Route(server, false, "/api/v1/processed", "processed", &WebApi::Processed);
  Route(server, false, "/api/v1/plot", "plot", &WebApi::Plot);
  Route(server, false, "/api/v1/at", "at", &WebApi::At);
  Route(server, false, "/api/v1/summary", "summary", &WebApi::SummaryRoute);
  Route(server, false, "/api/v1/export", "export", &WebApi::Export);
  Route(server, false, "/api/v1/live", "live", &WebApi::Live);
  Route(server, true, "/api/v1/flush", "flush", &WebApi::Flush);
  Route(server, true, "/api/v1/start-new-file", "start-new-file", &WebApi::StartNewFile);
  Route(server, true, "/api/v1/delete-old-files", "delete-old-files", &WebApi::DeleteOldFiles);
  Route(server, true, R"(/api/v1/points/([^/]+)/value)", "write", &WebApi::WriteValue);
  // The Prometheus query API and remote read (qlweb/wb_prom.h), beside the API's own routes.
  InstallPrometheusRoutes(server, link_, source_, metrics_);
  Route(server, false, "/metrics", "metrics", &WebApi::MetricsRoute);
  // These alternatives are the URLs of LoadStatic's table, with the dots escaped because the
  // pattern is a regular expression.
  Route(server, false, R"(/|/app\.js|/app\.css|/uPlot\.iife\.min\.js|/uPlot\.min\.css)", "page",
        &WebApi::Page);
}

// The names a "point" value gives: the value whole when it names a recorded point (a name may
// hold a comma), else the names its commas separate.
bool WebApi::PointParam(const std::string &value, std::vector<std::string> *points,
                        std::string *error) {
  // The list of points is asked for only when a comma leaves the meaning open. With a recorded
  // point "A,B" the value is one name, otherwise it is A and B. If the list cannot be had the
  // value is split, and the handlers' later call of Known reports the failure.
  std::shared_ptr<const PointSet> all;
  if (value.find(',') != std::string::npos && source_->Points(&all).ok() &&
      all->Find(value) != nullptr) {
    return AddPointName("point", value, points, error);
  }
  return ParsePointList("point", value, points, error);
}

// On false the answer has been written and *point is unchanged. The name is well formed at this
// point but not yet known to be recorded; that is for Known to say.
bool WebApi::OnePoint(const httplib::Request &req, httplib::Response &res, std::string *point) {
  std::vector<std::string> points;
  std::string error;
  if (!req.has_param("point")) {
    Fail(res, 400, "parameter \"point\" is missing; GET /api/v1/points lists the points");
    return false;
  }
  if (!PointParam(req.get_param_value("point"), &points, &error)) {
    Fail(res, 400, error);
    return false;
  }
  // Two tests for two ways to give more than one: a list such as "A,B" in one parameter, and a
  // repeated "point", of which only the first value was read above.
  if (points.size() != 1 || req.get_param_value_count("point") != 1) {
    Fail(res, 400, "parameter \"point\" names one point; use \"points\" on export and summary");
    return false;
  }
  *point = points[0];
  return true;
}

// The names of "points" (separated by commas) and of every "point" (each as PointParam reads
// it: the way to give a name that holds a comma).
bool WebApi::PointList(const httplib::Request &req, httplib::Response &res,
                       std::vector<std::string> *points) {
  std::string error;
  // Once one value fails the rest are skipped, so error holds the first failure, and a single
  // answer is written at the end. Names from "points" are read before those from "point", whatever
  // their order in the query.
  bool ok = true;
  if (req.has_param("points"))
    ok = ParsePointList("points", req.get_param_value("points"), points, &error);
  const size_t n = req.get_param_value_count("point");
  for (size_t i = 0; ok && i < n; ++i)
    ok = PointParam(req.get_param_value("point", i), points, &error);
  if (ok && points->empty()) ok = ParsePointList("points", "", points, &error);
  if (!ok) Fail(res, 400, error);
  return ok;
}

bool WebApi::Known(const std::vector<std::string> &points, httplib::Response &res,
                   std::vector<WebPoint> *found_points) {
  // The points are checked against one snapshot of the list, and the first unknown name ends the
  // check with 404. found_points may be null; otherwise it receives copies in the order asked,
  // which stay valid after the snapshot is released.
  std::shared_ptr<const PointSet> all;
  const Outcome o = source_->Points(&all);
  if (!o.ok()) {
    FailRead(o, "", res);
    return false;
  }
  for (const std::string &p : points) {
    const WebPoint *found = all->Find(p);
    if (found != nullptr && found_points != nullptr) found_points->push_back(*found);
    if (found == nullptr) {
      Fail(res, 404, "unknown point " + p + ": GET /api/v1/points lists the recorded points");
      return false;
    }
  }
  return true;
}

// Turns a failed request to the historian into an HTTP status: 503 when it cannot be reached, 502
// when its answer is of no use, 400 for a bad argument. An empty point says that the request was
// not about one point, which decides between 404 and 502 for a refusal.
void WebApi::FailRead(const Outcome &o, const std::string &point, httplib::Response &res) {
  switch (o.code) {
    case Outcome::kRefused:
      // The reads tell a point that is not recorded from a read that failed (kReadFailed);
      // any other request the historian refused is no answer qlweb can use.
      if (!point.empty()) {
        Fail(res, 404, "the historian does not record " + point);
      } else {
        Fail(res, 502, "the historian refused the request: its log says why");
      }
      break;
    case Outcome::kReadFailed:
      Fail(res, 502, "the historian's answer could not be used: " + o.detail);
      break;
    case Outcome::kUnreachable:
      Fail(res, 503, o.detail.empty() ? "the historian is not running" : o.detail);
      break;
    case Outcome::kBadArgument:
      Fail(res, 400, o.detail);
      break;
    default:
      Fail(res, 502, "the historian's answer could not be read: " + o.detail);
  }
}

// Has to come first in a handler that writes, before any parameter is looked at. On false the
// answer is complete and the handler returns.
bool WebApi::Authorized(const httplib::Request &req, httplib::Response &res) {
  // Tested before the header is read, so that with no token set no header can let a write through.
  if (options_.token.empty()) {
    Fail(res, 403, "writes are off: qlweb was started without a token (--token-file)");
    return false;
  }
  const std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  const bool bearer = header.compare(0, prefix.size(), prefix) == 0;
  // The order matters: substr would throw on a header shorter than the 7 characters of the prefix,
  // and the test of bearer in front of it rules that out.
  if (!bearer || !SameToken(std::string_view(header).substr(prefix.size()), options_.token)) {
    // HTTP asks for this header with a 401; it names the scheme to use.
    res.set_header("WWW-Authenticate", "Bearer");
    Fail(res, 401, "this request writes: send the token as \"Authorization: Bearer TOKEN\"");
    return false;
  }
  return true;
}

bool WebApi::TakeStream(size_t limit, std::atomic<size_t> *open, httplib::Response &res) {
  // Raises the counter first and then compares, in one atomic step, so two requests at once cannot
  // both take the last place. With a limit of 2 and 2 open, a third makes it 3, is refused and
  // puts it back to 2. On success the caller owns the place and must hand it to a StreamSlot.
  if (++*open > limit) {
    --*open;
    ++metrics_->streams_refused;
    res.set_header("Retry-After", "5");
    Fail(res, 503, "too many open streams (" + std::to_string(limit) + "); try again shortly");
    return false;
  }
  ++metrics_->streams_open;
  return true;
}

void WebApi::Points(const httplib::Request &req, httplib::Response &res) {
  const bool csv = WantCsv(req, res);
  if (res.status >= 400) return;
  std::shared_ptr<const PointSet> all;
  const Outcome o = source_->Points(&all);
  if (!o.ok()) return FailRead(o, "", res);
  const std::string search = Param(req, "search");
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The search ignores case and looks for the text anywhere in the name or the description. Empty
  // text lists the points without a filter.
  const std::string needle = lower(search);
  std::string out = csv ? "name,domain,description,unit,low,high,gap\n" : "{\"points\":[";
  bool first = true;
  for (const WebPoint &p : all->points) {
    if (!needle.empty() && lower(p.name).find(needle) == std::string::npos &&
        lower(p.description).find(needle) == std::string::npos) {
      continue;
    }
    if (csv) {
      out += CsvField(p.name) + "," + CsvField(p.domain) + "," + CsvField(p.description) + "," +
             CsvField(p.unit) + "," + Cell(p.low, true) + "," + Cell(p.high, true) + "," +
             Number(p.gap) + "\n";
    } else {
      // newest_v is read whenever newest_t is set, so the two must be set together. The newest
      // sample is given in JSON only; the CSV has no column for it.
      out += std::string(first ? "" : ",") + "{\"name\":" + JsonString(p.name) +
             ",\"domain\":" + JsonString(p.domain) +
             ",\"description\":" + JsonString(p.description) + ",\"unit\":" + JsonString(p.unit) +
             ",\"low\":" + Cell(p.low, false) + ",\"high\":" + Cell(p.high, false) +
             ",\"gap\":" + Number(p.gap) + ",\"newest\":" +
             (p.newest_t ? "{\"t\":" + Number(*p.newest_t) + ",\"v\":" + Number(*p.newest_v) + "}"
                         : std::string("null")) +
             "}";
    }
    first = false;
  }
  if (!csv) out += "]}\n";
  res.set_content(out, csv ? kCsv : kJson);
}

void WebApi::Point(const httplib::Request &req, httplib::Response &res) {
  const std::string name = req.matches[1];
  std::string why;
  if (!ValidPointName(name, &why)) return Fail(res, 400, why);
  std::shared_ptr<const PointSet> all;
  const Outcome o = source_->Points(&all);
  if (!o.ok()) return FailRead(o, "", res);
  if (const WebPoint *found = all->Find(name); found != nullptr) {
    const WebPoint &p = *found;
    std::optional<Row> newest;
    // Asks for the newest sample as of now instead of taking the one in the list, so this route
    // costs a request to the historian that the list of points does not.
    const Outcome n = source_->Newest(name, NowSeconds(), &newest);
    if (!n.ok()) return FailRead(n, name, res);
    res.set_content(
        "{\"name\":" + JsonString(p.name) + ",\"domain\":" + JsonString(p.domain) +
            ",\"description\":" + JsonString(p.description) + ",\"unit\":" + JsonString(p.unit) +
            ",\"low\":" + Cell(p.low, false) + ",\"high\":" + Cell(p.high, false) +
            ",\"gap\":" + Number(p.gap) + ",\"newest\":" +
            (newest ? "{\"t\":" + Number(newest->t) + ",\"v\":" + Number(newest->v) + "}"
                    : std::string("null")) +
            "}\n",
        kJson);
    return;
  }
  Fail(res, 404, "unknown point " + name + ": GET /api/v1/points lists the recorded points");
}

void WebApi::Range(const httplib::Request &req, httplib::Response &res) {
  std::string point;
  double t0, t1;
  const bool csv = WantCsv(req, res);
  // The checks run from left to right and stop at the first failure, which has then written its
  // answer. t0 and t1 have no value until TimeRange has returned true.
  if (res.status >= 400 || !OnePoint(req, res, &point) || !TimeRange(req, res, &t0, &t1)) return;
  const std::string m = Param(req, "mode", "exact");
  RangeMode mode;
  if (m == "exact") {
    mode = RangeMode::kExact;
  } else if (m == "bounds") {
    mode = RangeMode::kBounds;
  } else if (m == "served") {
    mode = RangeMode::kAsServed;
  } else {
    return Fail(res, 400, "parameter \"mode\": \"" + m + "\" is not exact, bounds or served");
  }
  // Checked before a stream's place is taken, so a request for an unknown point gets its 404 even
  // when the streams are used up.
  if (!Known({point}, res)) return;
  if (!TakeStream(options_.max_streams, &streams_, res)) return;
  auto slot = std::make_shared<StreamSlot>(&streams_, metrics_);
  std::unique_ptr<RangeCursor> cursor;
  const Outcome o = source_->OpenRange(point, t0, t1, mode, &cursor);
  // Nothing has been sent yet, so a failed open still gets a proper status. On this return the
  // local slot is the last owner and gives the place back.
  if (!o.ok()) return FailRead(o, point, res);
  auto producer = std::make_shared<RangeProducer>(metrics_, std::vector<std::string>{point}, t0, t1,
                                                  mode, csv, source_, std::move(cursor));
  Stream(res, csv ? kCsv : kJson, producer, slot, metrics_, &stopping_);
}

void WebApi::Processed(const httplib::Request &req, httplib::Response &res) {
  std::string point, error;
  double t0, t1;
  const bool csv = WantCsv(req, res);
  if (res.status >= 400 || !OnePoint(req, res, &point) || !TimeRange(req, res, &t0, &t1)) return;
  double step = 0;
  int64_t n = 0;
  // Equal when both are given or neither is, and both cases are refused, since each parameter
  // fixes the other's value.
  if (req.has_param("step") == req.has_param("intervals")) {
    return Fail(res, 400, "give either \"step\" (a duration) or \"intervals\" (a count)");
  }
  if (req.has_param("step")) {
    if (!ParseDuration("step", req.get_param_value("step"), &step, &error))
      return Fail(res, 400, error);
    // Rounded up because the last interval may be shorter: 100 seconds in steps of 30 make 4
    // intervals, the last from 90 to 100. The limit is tested on the double, as converting a value
    // too large for int64_t would be undefined.
    const double count = std::ceil((t1 - t0) / step);
    if (count > static_cast<double>(kMaxIntervals))
      return Fail(res, 400,
                  "the step makes more than " + std::to_string(kMaxIntervals) +
                      " intervals; take a longer step or a shorter range");
    // An empty range has a count of 0 and still gets one interval, at its single instant.
    n = std::max<int64_t>(1, static_cast<int64_t>(count));
    // As the historian counts them: rounding may put the last one's start at or past `to`.
    while (n > 1 && t0 + static_cast<double>(n - 1) * step >= t1) n--;
  } else {
    if (!ParseCount("intervals", req.get_param_value("intervals"), 1, kMaxIntervals, &n, &error))
      return Fail(res, 400, error);
    if (t1 <= t0) return Fail(res, 400, "intervals need a range that is not empty");
    // The step follows from the count: 100 seconds in 4 intervals give 25. The end passed on below
    // is then the double just under t0 + 100, so that no fifth interval starts there.
    step = (t1 - t0) / static_cast<double>(n);
  }
  if (!Known({point}, res)) return;
  if (!TakeStream(options_.max_streams, &streams_, res)) return;
  auto slot = std::make_shared<StreamSlot>(&streams_, metrics_);
  std::unique_ptr<IntervalCursor> cursor;
  // With a step the last interval ends at `to`, closed there; `intervals` end a hair before
  // the n-th step's end, so that no further one starts.
  const double end =
      req.has_param("step") ? t1 : std::nextafter(t0 + step * static_cast<double>(n), t0);
  const Outcome o = source_->OpenIntervals(point, t0, end, step, &cursor);
  if (!o.ok()) return FailRead(o, point, res);
  auto producer =
      std::make_shared<IntervalProducer>(metrics_, point, t0, step, n, csv, std::move(cursor));
  Stream(res, csv ? kCsv : kJson, producer, slot, metrics_, &stopping_);
}

void WebApi::Plot(const httplib::Request &req, httplib::Response &res) {
  std::string point, error;
  double t0, t1;
  int64_t width = 0;
  if (!OnePoint(req, res, &point) || !TimeRange(req, res, &t0, &t1)) return;
  if (!ParseCount("width", Param(req, "width", "1000"), 1, kMaxColumns, &width, &error))
    return Fail(res, 400, error);
  if (t1 <= t0) return Fail(res, 400, "a plot needs a range that is not empty");
  std::vector<WebPoint> found;
  // The point's own record is needed too: its gap threshold decides below where the line breaks.
  if (!Known({point}, res, &found)) return;
  std::vector<Column> columns;
  const Outcome o = source_->Plot(point, t0, t1, static_cast<int32_t>(width), &columns);
  if (!o.ok()) return FailRead(o, point, res);
  // The time that one column covers, from the width asked for.
  const double step = (t1 - t0) / static_cast<double>(width);
  // Columns without a stored sample that together span more than the gap threshold are a gap:
  // the line breaks there instead of bridging it.
  std::vector<bool> gap(columns.size(), false);
  // Goes through the runs of empty columns. With a step of 10 seconds and a threshold of 25, a run
  // of 3 spans 30 and is marked as a gap, while a run of 2 spans 20 and is bridged. The comparison
  // is strict, so a run of exactly the threshold is bridged.
  for (size_t k = 0; k < columns.size();) {
    size_t end = k;
    while (end < columns.size() && columns[end].count == 0) ++end;
    if (end > k && static_cast<double>(end - k) * step > found[0].gap) {
      for (size_t g = k; g < end; ++g) gap[g] = true;
    }
    // A column with samples gives a run of length zero, and end equals k. Stepping on by one is
    // what keeps the loop from standing still there.
    k = end == k ? k + 1 : end;
  }
  // Two values a column, the lower first when the curve rises through it: a line through them
  // draws every extreme of the column.
  std::string out = "{\"point\":" + JsonString(point) + ",\"from\":" + Number(t0) +
                    ",\"to\":" + Number(t1) + ",\"width\":" + std::to_string(columns.size()) +
                    ",\"step\":" + Number(step) + ",\"values\":[";
  // The list holds two entries a column, so column k is at 2k and 2k + 1. Gaps keep their two
  // nulls to preserve these positions.
  for (size_t k = 0; k < columns.size(); ++k) {
    const Column &c = columns[k];
    std::string a = "null", b = "null";
    if (!gap[k] && c.min && c.max) {
      // With min 1 and max 5, a column that opens at 2 and closes at 4 gives 1 then 5; one that
      // opens at 4 and closes at 2 gives 5 then 1. If the open or the close is missing it is taken
      // as rising.
      const bool rising = !c.open || !c.close || *c.open <= *c.close;
      a = Number(rising ? *c.min : *c.max);
      b = Number(rising ? *c.max : *c.min);
    }
    out += std::string(k ? "," : "") + a + "," + b;
  }
  out += "]}\n";
  res.set_content(out, kJson);
}

void WebApi::At(const httplib::Request &req, httplib::Response &res) {
  std::string point, error;
  const bool csv = WantCsv(req, res);
  if (res.status >= 400 || !OnePoint(req, res, &point)) return;
  std::vector<double> times;
  if (!req.has_param("t")) return Fail(res, 400, "parameter \"t\" is missing: give times");
  if (!ParseTimeList("t", req.get_param_value("t"), NowSeconds(), &times, &error))
    return Fail(res, 400, error);
  if (!Known({point}, res)) return;
  std::vector<std::optional<Row>> values;
  const Outcome o = source_->ValuesAt(point, times, &values);
  if (!o.ok()) return FailRead(o, point, res);
  std::string out = csv ? "t,v\n" : "{\"point\":" + JsonString(point) + ",\"values\":[";
  // values and times are read by the same index, so ValuesAt has to return one entry per time, in
  // the order asked, with an empty one where no sample is in force.
  for (size_t i = 0; i < times.size(); ++i) {
    const std::optional<double> v = values[i] ? std::optional<double>(values[i]->v) : std::nullopt;
    if (csv) {
      out += Number(times[i]) + "," + Cell(v, true) + "\n";
    } else {
      // "st": the time of the sample in force, which readers of bounds need.
      const std::optional<double> st =
          values[i] ? std::optional<double>(values[i]->t) : std::nullopt;
      // The time asked for and the time of the sample differ as a rule: "t" repeats the request,
      // "st" tells how old the value is. The CSV gives only the first.
      out += std::string(i ? "," : "") + "{\"t\":" + Number(times[i]) + ",\"v\":" + Cell(v, false) +
             ",\"st\":" + Cell(st, false) + "}";
    }
  }
  if (!csv) out += "]}\n";
  res.set_content(out, csv ? kCsv : kJson);
}

void WebApi::SummaryRoute(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> points;
  double t0, t1;
  const bool csv = WantCsv(req, res);
  if (res.status >= 400 || !PointList(req, res, &points) || !TimeRange(req, res, &t0, &t1)) return;
  if (!Known(points, res)) return;
  // Built whole in memory and sent at the end, unlike a stream. A failure at the last point can
  // therefore still replace everything with an error status.
  std::string out = csv ? "point,count,first_t,first_v,last_t,last_v,min,max,twa,covered\n"
                        : "{\"from\":" + Number(t0) + ",\"to\":" + Number(t1) + ",\"points\":[";
  for (size_t k = 0; k < points.size(); ++k) {
    Summary s;
    const Outcome o = source_->Summarize(points[k], t0, t1, &s);
    if (!o.ok()) return FailRead(o, points[k], res);
    // Picks the time or the value out of an optional sample, so that a range without samples gives
    // empty cells and not zeros.
    auto row = [&](const std::optional<Row> &r, bool t) -> std::optional<double> {
      if (!r) return std::nullopt;
      return t ? r->t : r->v;
    };
    if (csv) {
      out += CsvField(points[k]) + "," + std::to_string(s.count) + "," +
             Cell(row(s.first, true), true) + "," + Cell(row(s.first, false), true) + "," +
             Cell(row(s.last, true), true) + "," + Cell(row(s.last, false), true) + "," +
             Cell(s.min, true) + "," + Cell(s.max, true) + "," + Cell(s.twa, true) + "," +
             Number(s.covered) + "\n";
    } else {
      auto obj = [&](const std::optional<Row> &r) {
        return r ? "{\"t\":" + Number(r->t) + ",\"v\":" + Number(r->v) + "}" : std::string("null");
      };
      out += std::string(k ? "," : "") + "{\"point\":" + JsonString(points[k]) +
             ",\"count\":" + std::to_string(s.count) + ",\"first\":" + obj(s.first) +
             ",\"last\":" + obj(s.last) + ",\"min\":" + Cell(s.min, false) +
             ",\"max\":" + Cell(s.max, false) + ",\"twa\":" + Cell(s.twa, false) +
             ",\"covered\":" + Number(s.covered) + "}";
    }
  }
  if (!csv) out += "]}\n";
  res.set_content(out, csv ? kCsv : kJson);
}

void WebApi::Export(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> points;
  std::string error;
  double t0, t1;
  const bool csv = Param(req, "format", "csv") == "csv";
  // The default here is csv, where WantCsv has json, so the format is checked by hand.
  const std::string format = Param(req, "format", "csv");
  if (format != "csv" && format != "json")
    return Fail(res, 400, "parameter \"format\": \"" + format + "\" is not json or csv");
  if (!PointList(req, res, &points) || !TimeRange(req, res, &t0, &t1)) return;
  double step = 0;
  int64_t n = 0;
  if (req.has_param("step")) {
    if (!ParseDuration("step", req.get_param_value("step"), &step, &error))
      return Fail(res, 400, error);
    // Counts rows, not intervals, and a row may fall on the end itself: 60 seconds in steps of 20
    // give rows at 0, 20, 40 and 60, which is floor(3) + 1 = 4. Equal ends give one row.
    const double count = std::floor((t1 - t0) / step) + 1;
    if (count > static_cast<double>(kMaxIntervals))
      return Fail(res, 400,
                  "the step makes more than " + std::to_string(kMaxIntervals) +
                      " rows; take a longer step or a shorter range");
    n = static_cast<int64_t>(count);
  }
  if (!Known(points, res)) return;
  if (!TakeStream(options_.max_streams, &streams_, res)) return;
  auto slot = std::make_shared<StreamSlot>(&streams_, metrics_);
  std::shared_ptr<Producer> producer;
  // step is still 0 when the request names none. Then the raw samples go out one point after
  // another instead of as one table on a common time column.
  if (step > 0) {
    // A table needs the cursors of its points open together, so it holds one buffer for each
    // point. They are opened before the first byte is sent, and if one fails the vector closes
    // those opened before it.
    std::vector<std::unique_ptr<IntervalCursor>> cursors;
    for (const std::string &p : points) {
      std::unique_ptr<IntervalCursor> c;
      // One interval per row, each starting at a row's time.
      const Outcome o = source_->OpenIntervals(
          p, t0, std::nextafter(t0 + step * static_cast<double>(n), t0), step, &c);
      if (!o.ok()) return FailRead(o, p, res);
      cursors.push_back(std::move(c));
    }
    producer = std::make_shared<WideProducer>(metrics_, points, csv, std::move(cursors));
  } else {
    // Only the first point is opened here. RangeProducer opens the others when it reaches them, so
    // a long list holds no more than one series' cursor.
    std::unique_ptr<RangeCursor> c;
    const Outcome o = source_->OpenRange(points[0], t0, t1, RangeMode::kExact, &c);
    if (!o.ok()) return FailRead(o, points[0], res);
    producer = std::make_shared<RangeProducer>(metrics_, points, t0, t1, RangeMode::kExact, csv,
                                               source_, std::move(c));
  }
  if (csv) res.set_header("Content-Disposition", "attachment; filename=\"export.csv\"");
  Stream(res, csv ? kCsv : kJson, producer, slot, metrics_, &stopping_);
}

void WebApi::Live(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> points;
  if (!PointList(req, res, &points) || !Known(points, res)) return;
  // Event streams have a limit and a counter of their own, so long-lived pages do not use up the
  // places for reads and exports.
  if (!TakeStream(options_.max_live, &live_streams_, res)) return;
  auto slot = std::make_shared<StreamSlot>(&live_streams_, metrics_);
  std::string error;
  std::shared_ptr<LiveStream> stream = live_->Open(points, &error);
  if (stream == nullptr) return Fail(res, 503, error);
  res.set_header("Cache-Control", "no-store");
  // Asks an nginx proxy in front not to buffer the answer, which would hold events back.
  res.set_header("X-Accel-Buffering", "no");
  // The provider runs many times for one response, so what must last between its calls lives in
  // shared objects: whether the end event went out, and the number of the last sample.
  auto ended = std::make_shared<bool>(false);
  auto sent = std::make_shared<int64_t>(0);
  res.set_chunked_content_provider(
      "text/event-stream", [this, stream, slot, ended, sent](size_t, httplib::DataSink &sink) {
        // The end takes two calls: one sends the "end" event and sets the flag, and the next
        // closes the body here. The client thus gets the reason before the connection ends.
        if (*ended) {
          sink.done();
          return true;
        }
        std::vector<LiveSample> got;
        std::string reason, out;
        // Tested before the wait, so a stopping server does not wait for more samples but tells
        // the client why the stream ends.
        if (stopping_) {
          reason = "qlweb is stopping";
        } else if (!stream->Take(&got, kLiveWaitMs, &reason)) {
          // reason set by the stream
        }
        // Samples are written even when Take also gave a reason to end, and stand before the end
        // event. The ids count from 1 within each stream and so do not name a sample across
        // connections.
        for (const LiveSample &s : got) {
          out += "id: " + std::to_string(++*sent) +
                 "\nevent: sample\ndata: {\"point\":" + JsonString(s.point) +
                 ",\"t\":" + Number(s.s.t) + ",\"v\":" + Number(s.s.v) + "}\n\n";
        }
        if (!reason.empty()) {
          out += "event: end\ndata: {\"reason\":" + JsonString(reason) + "}\n\n";
          *ended = true;
        } else if (got.empty()) {
          out += ": idle\n\n";  // finds a client that went away
        }
        // There is always something to write: samples, an end event or the idle comment. A failed
        // write means that the client has gone; returning false lets the library drop the
        // provider, and the stream and its slot go with it.
        if (!sink.write(out.data(), out.size())) return false;
        metrics_->Sent(static_cast<int64_t>(out.size()));
        return true;
      });
}

void WebApi::Flush(const httplib::Request &req, httplib::Response &res) {
  if (!Authorized(req, res)) return;
  LinkTransport transport(link_);
  HistorianClient client(&transport);
  const Outcome o = client.Flush();
  if (!o.ok()) return FailRead(o, "", res);
  res.set_content("{\"done\":\"flush\"}\n", kJson);
}

void WebApi::StartNewFile(const httplib::Request &req, httplib::Response &res) {
  if (!Authorized(req, res)) return;
  LinkTransport transport(link_);
  HistorianClient client(&transport);
  const Outcome o = client.StartNewFile();
  // Handled before FailRead, which would report a refusal without a point as 502. Here the refusal
  // is an answer about the state of the files, so it becomes 409.
  if (o.code == Outcome::kRefused)
    return Fail(res, 409, "the historian refused to start new files (today's exist already)");
  if (!o.ok()) return FailRead(o, "", res);
  res.set_content("{\"done\":\"start-new-file\"}\n", kJson);
}

void WebApi::DeleteOldFiles(const httplib::Request &req, httplib::Response &res) {
  if (!Authorized(req, res)) return;
  double before = 0;
  std::string error;
  // Unlike the times of the reads, this one has no default: a deletion must name its limit.
  if (!req.has_param("before"))
    return Fail(res, 400, "parameter \"before\" is missing: the files older than what to delete");
  if (!ParseTimeParam("before", req.get_param_value("before"), NowSeconds(), &before, &error))
    return Fail(res, 400, error);
  LinkTransport transport(link_);
  HistorianClient client(&transport);
  const Outcome o = client.DeleteOldFiles(before);
  // As in StartNewFile, the refusal has to be caught before FailRead makes a 502 of it.
  if (o.code == Outcome::kRefused) return Fail(res, 409, "the historian refused the deletion");
  if (!o.ok()) return FailRead(o, "", res);
  res.set_content("{\"done\":\"delete-old-files\",\"before\":" + Number(before) + "}\n", kJson);
}

void WebApi::WriteValue(const httplib::Request &req, httplib::Response &res) {
  if (!Authorized(req, res)) return;
  const std::string name = req.matches[1];
  std::string why;
  if (!ValidPointName(name, &why)) return Fail(res, 400, why);
  // t starts as now, which serves twice: as the time of the write when "t" is absent, and as the
  // instant that a given "t" is read against.
  double v = 0, t = NowSeconds();
  const std::string text = Param(req, "v");
  char *end = nullptr;
  v = strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end must be the text's end: "12abc"
  // is refused. It also accepts "nan" and turns "1e999" into infinity, which the last test
  // refuses.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v))
    return Fail(res, 400, "parameter \"v\": give the value as a finite number");
  std::string error;
  if (req.has_param("t") && !ParseTimeParam("t", req.get_param_value("t"), t, &t, &error))
    return Fail(res, 400, error);
  // The upper bound is 2 to the power of 32, so the whole seconds of an accepted time fit in an
  // unsigned 32-bit number.
  if (t <= 0 || t >= 4294967296.0) return Fail(res, 400, "parameter \"t\": outside 1970 to 2106");
  const int r = link_->WritePoint(name, v, t);
  // The link's result is a status: 0 is success, -1 no connection, 9 an unknown point. Other
  // values are refusals and are passed on by number.
  if (r == 9) return Fail(res, 404, "the point server has no point " + name);
  if (r == -1) return Fail(res, 503, "the point server is not running");
  if (r != 0)
    return Fail(res, 409, "the point server refused the write (status " + std::to_string(r) + ")");
  res.set_content(
      "{\"point\":" + JsonString(name) + ",\"t\":" + Number(t) + ",\"v\":" + Number(v) + "}\n",
      kJson);
}

std::string WebApi::HistorianStatus() {
  // The historian's "status" answer: lines "NAME VALUE", then "refused POINT LATE FUTURE".
  LinkTransport transport(link_);
  std::string reply, error;
  int status = 0;
  // An empty text on failure leaves the historian's families out, and the rest of the metrics
  // answer still goes out.
  if (!transport.Exchange(hs::kWordStatus, &reply, &status, &error)) return "";
  std::map<std::string, std::string> values;
  std::string refused;
  // The reply is cut at its first zero byte. Without one, find gives npos and substr keeps the
  // whole.
  std::istringstream in(reply.substr(0, reply.find('\0')));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, a, b, c;
    words >> name >> a >> b >> c;
    // The line "refused P 3 1" becomes two samples for P, late 3 and future 1. A line with fewer
    // words leaves c empty and is not taken for one.
    if (name == "refused" && !a.empty() && !c.empty()) {
      refused += "quorlog_point_samples_refused_total{point=" + JsonString(a) +
                 ",reason=\"late\"} " + b +
                 "\nquorlog_point_samples_refused_total{point=" + JsonString(a) +
                 ",reason=\"future\"} " + c + "\n";
    } else if (!name.empty() && !a.empty() &&
               a.find_first_not_of("0123456789") == std::string::npos) {
      // Only values made of digits are kept, so they can go into the metrics text as they stand. A
      // word such as "unknown" leaves the key out of the map, and the loop over the families then
      // skips it.
      values[name] = a;
    }
  }
  struct Family {
    const char *key, *metric, *type, *help;
  };
  static const Family kFamilies[] = {
      {"points", "quorlog_points", "gauge", "Points the historian records."},
      {"recorded", "quorlog_samples_recorded_total", "counter",
       "Samples the historian took in since it started."},
      {"query_buffers", "quorlog_query_buffers", "gauge", "Query buffers the historian holds."},
      {"query_buffer_bytes", "quorlog_query_buffer_bytes", "gauge",
       "Bytes of the query buffers the historian holds."},
      {"query_memory", "quorlog_query_memory_bytes", "gauge",
       "The most the historian's query buffers may take."},
      // Left out while the historian shows "unknown" (a drops file it could not read).
      {"point_server_dropped", "quorlog_point_server_reports_dropped_total", "counter",
       "Reports to the historian that point servers dropped from their full backlogs."},
  };
  std::string out;
  // The table fixes which status names are published and in what order. A name the historian
  // reports but the table lacks is ignored, and one missing from the reply gives no lines at all,
  // not a zero.
  for (const Family &f : kFamilies) {
    const auto it = values.find(f.key);
    if (it == values.end()) continue;
    out += std::string("# HELP ") + f.metric + " " + f.help + "\n# TYPE " + f.metric + " " +
           f.type + "\n" + f.metric + " " + it->second + "\n";
  }
  // Both totals are needed before the family is written. The counts by point depend on this too,
  // so they are left out along with the totals.
  if (values.count("refused_late") != 0 && values.count("refused_future") != 0) {
    out +=
        "# HELP quorlog_samples_refused_total Samples the historian refused: older than the "
        "newest held (late) or ahead of the clock (future).\n";
    out += "# TYPE quorlog_samples_refused_total counter\n";
    out += "quorlog_samples_refused_total{reason=\"late\"} " + values["refused_late"] + "\n";
    out += "quorlog_samples_refused_total{reason=\"future\"} " + values["refused_future"] + "\n";
    if (!refused.empty()) {
      out += "# HELP quorlog_point_samples_refused_total Samples refused, by point.\n";
      out += "# TYPE quorlog_point_samples_refused_total counter\n" + refused;
    }
  }
  return out;
}

void WebApi::MetricsRoute(const httplib::Request &, httplib::Response &res) {
  std::string out = metrics_->Text();
  const double now = NowSeconds();
  std::shared_ptr<const PointSet> listed;
  // The listing doubles as the test of whether the historian answers. If it fails the route still
  // replies, with quorlog_up 0 and qlweb's own metrics, so a scrape can tell the two processes
  // apart.
  const bool up = source_->Points(&listed).ok();
  out += "# HELP quorlog_up Whether the historian answers.\n# TYPE quorlog_up gauge\n";
  out += std::string("quorlog_up ") + (up ? "1" : "0") + "\n";
  if (up) out += HistorianStatus();
  out += "# HELP quorlog_point_newest_sample_age_seconds Age of each point's newest sample.\n";
  out += "# TYPE quorlog_point_newest_sample_age_seconds gauge\n";
  // From the listing, which carries each point's newest sample: no request per point.
  for (const WebPoint &p : listed != nullptr ? listed->points : std::vector<WebPoint>()) {
    // A point without a sample has no age and gets no line.
    if (p.newest_t) {
      out += "quorlog_point_newest_sample_age_seconds{point=" + JsonString(p.name) + "} " +
             Number(now - *p.newest_t) + "\n";
    }
  }
  struct statvfs fs {};
  // Skipped when no folder is configured or the call fails. f_bavail counts the blocks open to
  // ordinary users, without the reserve for root. Both counts are in units of f_frsize, and the
  // cast makes the product 64 bits wide.
  if (!options_.histories.empty() && statvfs(options_.histories.c_str(), &fs) == 0) {
    out += "# HELP quorlog_histories_free_bytes Free space of the histories file system.\n";
    out += "# TYPE quorlog_histories_free_bytes gauge\n";
    out += "quorlog_histories_free_bytes " +
           std::to_string(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize) + "\n";
    out += "# HELP quorlog_histories_size_bytes Size of the histories file system.\n";
    out += "# TYPE quorlog_histories_size_bytes gauge\n";
    out += "quorlog_histories_size_bytes " +
           std::to_string(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize) + "\n";
  }
  out += "# HELP qlweb_live_samples_total Live samples handed to event streams.\n";
  out += "# TYPE qlweb_live_samples_total counter\n";
  out += "qlweb_live_samples_total " + std::to_string(live_->samples_delivered()) + "\n";
  out += "# HELP qlweb_live_streams_overrun_total Event streams ended for not keeping up.\n";
  out += "# TYPE qlweb_live_streams_overrun_total counter\n";
  out += "qlweb_live_streams_overrun_total " + std::to_string(live_->streams_overrun()) + "\n";
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time together, with the microseconds added as a fraction: 2 s and 500000 us
  // give 2.5.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  out += "# HELP process_cpu_seconds_total CPU time of qlweb.\n";
  out += "# TYPE process_cpu_seconds_total counter\n";
  out += "process_cpu_seconds_total " + Number(cpu) + "\n";
  out += "# HELP process_resident_memory_bytes Resident memory of qlweb.\n";
  out += "# TYPE process_resident_memory_bytes gauge\n";
  out += "process_resident_memory_bytes " + std::to_string(ResidentBytes()) + "\n";
  res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

void WebApi::Page(const httplib::Request &req, httplib::Response &res) {
  // The path is only a key into the map that LoadStatic filled, so a path outside its table finds
  // nothing.
  const auto it = files_.find(req.path);
  if (it == files_.end()) return Fail(res, 404, "no such file");
  // no-cache lets a browser keep the file but makes it ask again before using it, so a page does
  // not go on running an old script after an update.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(it->second.body, it->second.content_type.c_str());
}
