// The point server's logic: points, commands, formats, subscribers and their reports.
//
// 1. Every change of a point is queued once, as a copy of the point after the change, and goes
//    at the next Flush to each subscriber of that point: in change order, several changes in
//    one report as long as they fit, each report at most report_bytes bytes (never less
//    than report_capacity, the room of one record).
// 2. A subscriber's reports leave in the order they were made. While its queue is full or a
//    backlog waits, new reports join the backlog; a backlog at its bound (reports or bytes)
//    drops its oldest reports and counts them. The backlog drains when the queue server tells
//    that room appeared.
// 3. A subscriber whose queue has gone is dropped with its backlog.
// 4. A command that fails changes nothing; in a batch of records, the records before the
//    failing one stay written.
// 5. Every point's record fits into one report in every accepted format: a write or append
//    that would make a string value too long for that (or longer than max_string) fails.
// 6. Every dropped report is counted for its subscriber's queue (drops_). The count of a queue
//    that a subscriber holds only grows, also when the queue subscribes again.
#include "servers/vxserver_core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "points/pt_parse.h"
#include "util/ut_lisp.h"
#include "util/ut_misc.h"

namespace vx {
namespace {

constexpr int kMaxCommandFields = 8;
constexpr int32_t kMaxNanoseconds = 999999999;

bool ParseInt16(const char *text, int16_t *out) {
  long v;
  if (!UT_ParseLong(text, INT16_MIN, INT16_MAX, &v)) return false;
  *out = static_cast<int16_t>(v);
  return true;
}

bool ParseDouble(const char *text, double *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  const double v = strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

void Now(uint32_t *seconds, uint32_t *nanoseconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = static_cast<uint32_t>(ts.tv_sec);
  *nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
}

// The time stamp of a command: seconds as the client's %d wrote them (so 32 bits either way),
// nanoseconds within the second; 0 0 stands for now.
bool ParseStamp(const char *sec, const char *ns, uint32_t *seconds, uint32_t *nanoseconds) {
  long s, n;
  if (!UT_ParseLong(sec, INT32_MIN, UINT32_MAX, &s) || !UT_ParseLong(ns, 0, kMaxNanoseconds, &n)) {
    return false;
  }
  *seconds = static_cast<uint32_t>(s);
  *nanoseconds = static_cast<uint32_t>(n);
  if (*seconds == 0 && *nanoseconds == 0) Now(seconds, nanoseconds);
  return true;
}

// The first word of a text command, without changing the text.
std::string_view HeadWord(const char *text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  if (*text == '(') ++text;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  const size_t n = strcspn(text, " \t\n\r()\"");
  return std::string_view(text, n);
}

bool IsBinary(const char *p, size_t left) {
  return left >= 2 && (p[0] == 'b' || p[0] == 'h') && p[1] == 'p';
}

PointServer::Reply Status(int16_t status) {
  return PointServer::Reply{status, {}, {}};
}

}  // namespace

Point FromRecord(const PT_Point &r) {
  Point p;
  p.type = r.type;
  if (r.type == kString && r.value.str != nullptr) p.text = r.value.str;
  if (r.type == kReal) p.real = r.value.real;
  if (r.type == kInteger) p.integer = r.value.integer;
  p.conf = r.conf;
  p.locked = r.locked;
  p.security = r.security;
  p.seconds = r.seconds;
  p.nanoseconds = r.nanoseconds;
  return p;
}

bool ValidPointName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f;
  });
}

// Bytes beyond its texts that a record takes at most: the fixed binary part, or the numbers
// and separators of the text form, hex-encoded.
constexpr size_t kRecordNumbers = 512;

bool EncodePoint(const std::string &name, const Point &point, const char *head, int32_t format,
                 size_t room, std::string *out) {
  if (room == 0 || room > INT32_MAX - 1) return false;
  PT_Point r{};
  r.type = point.type;
  if (point.type == kString) r.value.str = const_cast<char *>(point.text.c_str());
  if (point.type == kReal) r.value.real = point.real;
  if (point.type == kInteger) r.value.integer = point.integer;
  r.conf = point.conf;
  r.name = const_cast<char *>(name.c_str());
  r.locked = point.locked;
  r.security = point.security;
  r.seconds = point.seconds;
  r.nanoseconds = point.nanoseconds;
  // The text form counts its terminator in the size, the binary forms write one after it.
  // The record is written into room for its likely size first (every byte of its texts
  // escaped, hex doubling them, and the numbers): a report or a state file of many points
  // would otherwise clear the whole room once per point.
  // It is written in place behind the end of `out`, which keeps its capacity from record to
  // record: no scratch area of its own.
  const bool text = (format & (kFormatRaw | kFormatHex)) == 0;
  const size_t likely = 4 * (strlen(head) + name.size() + point.text.size()) + kRecordNumbers;
  const size_t start = out->size();
  for (const size_t area : {std::min(likely, room), room}) {
    out->resize(start + area + 1);
    const int32_t size = static_cast<int32_t>(text ? area + 1 : area);
    const int32_t n =
        PT_FormatPoint(head, 0, &r, out->data() + start, size, format | PT_FORMAT_OWN_SECURITY);
    if (n >= 0 && static_cast<size_t>(n) <= area) {
      out->resize(start + static_cast<size_t>(n));
      return true;
    }
    if (area == room) break;
  }
  out->resize(start);
  return false;
}

PointServer::PointServer(CoreOptions options, Transport *transport)
    : options_(std::move(options)), transport_(transport) {}

PointServer::~PointServer() {
  for (auto &[addr, s] : subscribers_) {
    if (s.pending) Settle(&s);
    if (s.handle != nullptr) transport_->Detach(&s);
  }
}

const Point *PointServer::Find(std::string_view name) const {
  auto it = points_.find(name);
  return it == points_.end() ? nullptr : &it->second;
}

PointServer::Reply PointServer::Handle(const ClientAddr &from, char *data, size_t length) {
  // A private terminated copy (kept for its room): the parsers work in place and a text must
  // end within it.
  std::string &buf = command_;
  buf.reserve(length + 1);
  buf.assign(data, length);
  buf.push_back('\0');
  Reply reply = Dispatch(from, buf.data(), length);
  if (auto it = clients_.find(from); it != clients_.end()) it->second.used = ++clock_;
  return reply;
}

PointServer::Reply PointServer::Dispatch(const ClientAddr &from, char *data, size_t length) {
  if (IsBinary(data, length) || HeadWord(data) == "write") return Write(data, length);
  // Changes held from writes before go out before any other command is answered: a client
  // that reads after its writes finds their reports in the queues.
  Flush();
  Settle();
  std::string text = data;  // before the parse changes it
  Reply reply = Command(from, data);
  reply.summary = std::move(text);
  return reply;
}

PointServer::Reply PointServer::Command(const ClientAddr &from, char *data) {
  if (HeadWord(data) == "report_list") {
    char *names[kMaxReportList + 2] = {};
    int count = 0;
    UT_LispParse(data, kMaxReportList + 2, &count, names);
    if (count < 2 || count > kMaxReportList + 1) return Status(kSyntax);
    return ReportList(from, names + 1, count - 1);
  }
  char *argv[kMaxCommandFields + 1] = {};
  int argc = 0;
  UT_LispParse(data, kMaxCommandFields + 1, &argc, argv);
  if (argc < 1 || argc > kMaxCommandFields) return Status(kSyntax);
  const std::string_view word = argv[0];
  if (word == "report" && argc == 2) return Report(from, argv[1]);
  if (word == "unreport" && argc == 2) return Unreport(from, argv[1]);
  if (word == "report_all" && argc == 3) return ReportAll(from, argv[1], argv[2]);
  if (word == "format" && argc == 2) return SetFormat(from, argv[1]);
  if (word == "read" && argc == 2) return Read(from, argv[1], "read");
  if (word == "create" && argc == 2) return Create(argv[1]);
  if (word == "append" && argc == 5) return Append(argv[1], argv[2], argv[3], argv[4]);
  if ((word == "add" || word == "mult" || word == "div") && argc == 5) {
    return Math(argv[0], argv[1], argv[2], argv[3], argv[4]);
  }
  if (word == "lock" && argc == 4) return Lock(argv[1], argv[2], argv[3], false);
  if (word == "secure" && argc == 4) return Lock(argv[1], argv[2], argv[3], true);
  return Status(kSyntax);
}

// One or more point records, in any of the three forms, one directly after the other.
PointServer::Reply PointServer::Write(char *data, size_t length) {
  char *pos = data;
  char *const end = data + length;
  int16_t result = kOk;
  std::string summary =
      IsBinary(data, length) ? std::string("write/") + data[0] + 'p' : "write/text";
  auto done = [&summary](int16_t status) { return Reply{status, {}, std::move(summary)}; };
  while (pos < end && *pos != '\0') {
    if (!IsBinary(pos, static_cast<size_t>(end - pos))) {
      if (strchr(" \t\n\r", *pos) != nullptr) {
        ++pos;
        continue;
      }
      if (HeadWord(pos) != "write") return done(kSyntax);
    }
    PT_Point record{};
    char name[kMaxName + 1];
    record.name = name;
    char *rest = nullptr;
    // The copy made by Handle keeps a terminator behind `end`, so a text record may use it.
    const int32_t bad = PT_ParsePointData(&record, name, sizeof name, pos,
                                          static_cast<int32_t>(end - pos + 1), &rest);
    Point p = FromRecord(record);
    PT_ClearPoint(&record);
    if (bad != 0 || rest == nullptr || rest <= pos) return done(kSyntax);
    if (options_.summaries) {
      summary += ' ';
      summary += name;
    }
    const int16_t status = WriteOne(name, std::move(p));
    if (status != kOk) result = status;
    pos = rest;
  }
  return done(result);
}

int16_t PointServer::WriteOne(std::string_view name, Point record) {
  if (!ValidPointName(name)) return kError;
  auto it = points_.find(name);
  if (it == points_.end()) return kNoPoint;
  Point &p = it->second;
  if (p.locked != 0) return kLocked;
  if (record.security < p.security) return kSecurity;  // the record carries the writer's level
  if (record.type != kString && record.type != kReal && record.type != kInteger) return kError;
  if (record.type == kString && !Fits(it->first, record)) return kError;
  p.type = record.type;
  p.text = record.type == kString ? std::move(record.text) : std::string();
  p.real = record.type == kReal ? record.real : 0;
  p.integer = record.type == kInteger ? record.integer : 0;
  p.conf = record.conf;
  p.seconds = record.seconds;
  p.nanoseconds = record.nanoseconds;
  if (p.seconds == 0 && p.nanoseconds == 0) Now(&p.seconds, &p.nanoseconds);
  Changed(it->first, p);
  return kOk;
}

int32_t PointServer::FormatOf(const ClientAddr &from) {
  if (auto s = subscribers_.find(from); s != subscribers_.end()) return s->second.format;
  if (auto c = clients_.find(from); c != clients_.end()) return c->second.format;
  return kFormatText;
}

// Changes made before a subscription are not the new subscriber's: they go out first.
Subscriber *PointServer::Subscribe(const ClientAddr &from, int16_t *status) {
  Flush();
  if (auto it = subscribers_.find(from); it != subscribers_.end()) return &it->second;
  Subscriber s;
  s.addr = from;
  s.format = FormatOf(from);
  if (!transport_->AttachByAddr(&s)) {
    *status = kNoQueue;
    return nullptr;
  }
  dirty_ = subs_dirty_ = true;
  return &subscribers_.emplace(from, std::move(s)).first->second;
}

PointServer::Reply PointServer::Report(const ClientAddr &from, const char *name) {
  if (!ValidPointName(name)) return Status(kError);
  const Point *p = Find(name);
  if (p == nullptr) return Status(kNoPoint);
  int16_t status = kOk;
  Subscriber *s = Subscribe(from, &status);
  if (s == nullptr) return Status(status);
  if (s->points.emplace(name).second) dirty_ = subs_dirty_ = true;
  return Read(from, name, "report");
}

PointServer::Reply PointServer::ReportList(const ClientAddr &from, char **names, int count) {
  for (int i = 0; i < count; ++i) {
    if (!ValidPointName(names[i])) return Status(kError);
  }
  // Missing points are made first and their creation reported before the subscription, as a
  // create command before a report command would: the subscriber hears of the new point from
  // the reply alone, not a second time from a report.
  bool created = false;
  for (int i = 0; i < count; ++i) {
    if (Find(names[i]) == nullptr) created = Create(names[i]).status == kOk || created;
  }
  if (created) Flush();
  int16_t status = kOk;
  Subscriber *s = Subscribe(from, &status);
  if (s == nullptr) return Status(status);
  const int32_t format = FormatOf(from);
  const size_t room = options_.report_capacity - 1;
  Reply reply;
  for (int i = 0; i < count; ++i) {
    const std::string_view name = names[i];
    if (Find(name) == nullptr) return Status(kError);  // a name the store could not make
    if (s->points.emplace(name).second) dirty_ = subs_dirty_ = true;
    if (!EncodePoint(std::string(name), *Find(name), "report", format, room - reply.data.size(),
                     &reply.data)) {
      return Status(kError);  // the subscriptions made stay: a report command may repeat them
    }
  }
  return reply;
}

PointServer::Reply PointServer::Unreport(const ClientAddr &from, const char *name) {
  if (!ValidPointName(name)) return Status(kError);
  if (Find(name) == nullptr) return Status(kNoPoint);
  auto it = subscribers_.find(from);
  if (it == subscribers_.end()) return Status(kOk);
  auto p = it->second.points.find(std::string_view(name));
  if (p != it->second.points.end()) {
    it->second.points.erase(p);
    dirty_ = subs_dirty_ = true;
  }
  if (!it->second.all && it->second.points.empty()) Drop(it);
  return Status(kOk);
}

PointServer::Reply PointServer::ReportAll(const ClientAddr &from, const char *number,
                                          const char *flag) {
  long n, f;
  if (!UT_ParseLong(number, INT32_MIN, INT32_MAX, &n) ||
      !UT_ParseLong(flag, INT32_MIN, INT32_MAX, &f)) {
    return Status(kSyntax);
  }
  int16_t status = kOk;
  Subscriber *s = Subscribe(from, &status);
  if (s == nullptr) return Status(status);
  s->all = true;
  s->number = static_cast<int32_t>(n);
  s->flag = static_cast<int32_t>(f);
  dirty_ = subs_dirty_ = true;
  return Status(kOk);
}

PointServer::Reply PointServer::SetFormat(const ClientAddr &from, const char *format) {
  long f;
  if (!UT_ParseLong(format, INT32_MIN, INT32_MAX, &f)) return Status(kSyntax);
  if (options_.formats.count(static_cast<int32_t>(f)) == 0) return Status(kError);
  if (auto s = subscribers_.find(from); s != subscribers_.end()) {
    s->second.format = static_cast<int32_t>(f);
    dirty_ = subs_dirty_ = true;
  }
  Client &c = clients_[from];
  c.format = static_cast<int32_t>(f);
  PruneClients();
  return Status(kOk);
}

PointServer::Reply PointServer::Read(const ClientAddr &from, const char *name, const char *head) {
  if (!ValidPointName(name)) return Status(kError);
  const Point *p = Find(name);
  if (p == nullptr) return Status(kNoPoint);
  Reply reply;
  if (!EncodePoint(name, *p, head, FormatOf(from), options_.report_capacity - 1, &reply.data)) {
    return Status(kError);
  }
  return reply;
}

PointServer::Reply PointServer::Create(const char *name) {
  if (!ValidPointName(name)) return Status(kError);
  if (Find(name) != nullptr) return Status(kExists);
  Point p;
  Now(&p.seconds, &p.nanoseconds);
  auto it = points_.emplace(name, p).first;
  Changed(it->first, it->second);
  return Status(kOk);
}

PointServer::Reply PointServer::Append(const char *name, const char *text, const char *sec,
                                       const char *ns) {
  uint32_t seconds, nanoseconds;
  if (!ParseStamp(sec, ns, &seconds, &nanoseconds)) return Status(kSyntax);
  if (!ValidPointName(name)) return Status(kError);
  auto it = points_.find(std::string_view(name));
  if (it == points_.end()) return Status(kNoPoint);
  Point &p = it->second;
  if (p.type != kString) return Status(kError);
  if (p.locked != 0) return Status(kLocked);
  Point longer = p;
  longer.text += text;
  if (!Fits(it->first, longer)) return Status(kError);
  p.text = std::move(longer.text);
  p.seconds = seconds;
  p.nanoseconds = nanoseconds;
  Changed(it->first, p);
  return Status(kOk);
}

PointServer::Reply PointServer::Math(const char *op, const char *name, const char *operand,
                                     const char *sec, const char *ns) {
  double x;
  uint32_t seconds, nanoseconds;
  if (!ParseDouble(operand, &x) || !ParseStamp(sec, ns, &seconds, &nanoseconds)) {
    return Status(kSyntax);
  }
  if (!ValidPointName(name)) return Status(kError);
  auto it = points_.find(std::string_view(name));
  if (it == points_.end()) return Status(kNoPoint);
  Point &p = it->second;
  if (p.type != kReal && p.type != kInteger) return Status(kError);
  if (p.locked != 0) return Status(kLocked);
  const std::string_view word = op;
  if (word == "div" && x == 0) return Status(kError);
  const double v = p.type == kReal ? p.real : static_cast<double>(p.integer);
  const double r = word == "add" ? v + x : word == "mult" ? v * x : v / x;
  if (!std::isfinite(r)) return Status(kError);
  if (p.type == kInteger) {
    const double t = std::trunc(r);
    if (t < INT32_MIN || t > INT32_MAX) return Status(kError);
    p.integer = static_cast<int32_t>(t);
  } else {
    p.real = r;
  }
  p.seconds = seconds;
  p.nanoseconds = nanoseconds;
  Changed(it->first, p);
  return Status(kOk);
}

// Lock state and security level: the client's level must reach the point's security, and a
// client cannot give a point a higher security than its own level.
PointServer::Reply PointServer::Lock(const char *name, const char *level, const char *value,
                                     bool secure) {
  int16_t lv, v;
  if (!ParseInt16(level, &lv) || !ParseInt16(value, &v)) return Status(kSyntax);
  if (!ValidPointName(name)) return Status(kError);
  auto it = points_.find(std::string_view(name));
  if (it == points_.end()) return Status(kNoPoint);
  Point &p = it->second;
  if (lv < p.security || (secure && v > lv)) return Status(kSecurity);
  int16_t &field = secure ? p.security : p.locked;
  if (field != v) {
    field = v;
    Changed(it->first, p);
  }
  return Status(kOk);
}

bool PointServer::SetReal(const std::string &name, double value, uint32_t seconds,
                          uint32_t nanoseconds) {
  auto it = points_.find(name);
  if (it == points_.end()) {
    it = points_.emplace(name, Point{}).first;
    dirty_ = true;  // a new point is kept at once
  }
  Point &p = it->second;
  if (p.locked != 0) return false;
  p.type = kReal;
  p.text.clear();
  p.real = value;
  p.integer = 0;
  p.conf = 100;
  p.seconds = seconds;
  p.nanoseconds = nanoseconds;
  changes_.emplace_back(it->first, p);
  sim_dirty_ = true;
  return true;
}

bool PointServer::Fits(const std::string &name, const Point &point) const {
  if (point.type == kString && point.text.size() > options_.max_string) return false;
  std::string record;
  for (const int32_t format : options_.formats) {
    record.clear();
    if (!EncodePoint(name, point, "report", format, options_.report_capacity - 1, &record)) {
      return false;
    }
  }
  return true;
}

void PointServer::Changed(const std::string &name, const Point &point) {
  changes_.emplace_back(name, point);
  dirty_ = true;
}

// Each change is encoded once per format that a subscriber of it takes (lazily, into one
// buffer per format), and its bytes are copied into the reports of every subscriber of that
// format. The buffers keep their room from one Flush to the next.
void PointServer::Flush() {
  if (changes_.empty()) return;
  flushing_.swap(changes_);
  const std::vector<std::pair<std::string, Point>> &changes = flushing_;
  const size_t room = options_.report_capacity - 1;  // of one record
  // The terminator follows the records.
  const size_t report_room = std::max(options_.report_bytes, options_.report_capacity) - 1;
  for (Encoded &e : encoded_) e.ready = false;
  auto records = [&](int32_t format) -> const Encoded & {
    auto it = std::find_if(encoded_.begin(), encoded_.end(),
                           [format](const Encoded &e) { return e.format == format; });
    Encoded &e = it != encoded_.end() ? *it : encoded_.emplace_back();
    if (e.ready) return e;
    e.format = format;
    e.ready = true;
    e.bytes.clear();
    e.ends.clear();
    for (const auto &[name, point] : changes) {
      EncodePoint(name, point, "report", format, room, &e.bytes);
      e.ends.push_back(e.bytes.size());
    }
    return e;
  };
  std::string &report = report_;
  for (auto &[addr, s] : subscribers_) {
    const Encoded *e = nullptr;
    report.clear();
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::string &name = changes[i].first;
      if (!s.all && s.points.count(name) == 0) continue;
      if (e == nullptr) e = &records(s.format);
      const size_t begin = i == 0 ? 0 : e->ends[i - 1];
      const size_t size = e->ends[i] - begin;
      if (size == 0) {
        fprintf(stderr, "vxserver: the record of %s does not fit into a report\n", name.c_str());
        continue;
      }
      if (report.size() + size > report_room) {
        Deliver(&s, &report);
        report.clear();
      }
      report.append(e->bytes, begin, size);
    }
    if (!report.empty()) Deliver(&s, &report);
  }
  flushing_.clear();
  DropGone();
}

void PointServer::Deliver(Subscriber *s, std::string *taken) {
  std::string &report = *taken;
  if (s->pending) Settle(s);         // the answer to the report before comes first
  if (s->handle == nullptr) return;  // gone; dropped after this pass
  if (!s->waiting && s->backlog.empty()) {
    const Transport::Sent sent = transport_->Start(s, report);
    if (sent == Transport::Sent::kPending) {
      s->pending = true;
      s->in_flight.swap(report);
      if (report.capacity() < spare_.capacity()) report.swap(spare_);
      return;
    }
    Answered(s, sent, report);
    return;
  }
  Keep(s, report);
}

void PointServer::Answered(Subscriber *s, Transport::Sent answer, const std::string &report) {
  switch (answer) {
    case Transport::Sent::kOk:
    case Transport::Sent::kPending:  // an answer all the same
      return;
    case Transport::Sent::kGone:
      transport_->Detach(s);
      return;
    case Transport::Sent::kFull:
      Full(s);
      if (s->handle != nullptr) Keep(s, report);
      return;
  }
}

bool PointServer::reports_on_their_way() const {
  return std::any_of(subscribers_.begin(), subscribers_.end(),
                     [](const auto &entry) { return entry.second.pending; });
}

void PointServer::Settle() {
  bool gone = false;
  for (auto &[addr, s] : subscribers_) {
    if (!s.pending) continue;
    Settle(&s);
    gone = gone || s.handle == nullptr;
  }
  if (gone) DropGone();
}

void PointServer::Settle(Subscriber *s) {
  s->pending = false;
  // Nothing went to s after it: a full queue's backlog is empty and takes it first.
  Answered(s, transport_->Settle(s, s->in_flight), s->in_flight);
  // Its room goes back for the next report: only reports on their way hold one of their own.
  if (spare_.capacity() < s->in_flight.capacity()) spare_.swap(s->in_flight);
  std::string().swap(s->in_flight);
}

void PointServer::Keep(Subscriber *s, const std::string &report) {
  const uint64_t before = s->dropped;
  if (options_.backlog == 0 || report.size() > options_.backlog_bytes) {
    ++s->dropped;  // a report that no backlog can keep
  } else {
    while (!s->backlog.empty() && (s->backlog.size() >= options_.backlog ||
                                   s->backlog_bytes + report.size() > options_.backlog_bytes)) {
      s->backlog_bytes -= s->backlog.front().size();
      s->backlog.pop_front();
      ++s->dropped;
    }
    // A copy of the report's own size: the buffer builds every subscriber's report in turn
    // and keeps the room of the longest (up to report_bytes), which a small report moved
    // into the backlog would carry along, past the bound on bytes many times over.
    s->backlog_bytes += report.size();
    s->backlog.emplace_back(report);
  }
  if (s->dropped == before) return;
  dropped_total_ += s->dropped - before;
  const uint64_t in_all = drops_[s->queue] += s->dropped - before;
  const double now = UT_MonotonicSeconds();
  if (before == 0) {
    fprintf(stderr, "vxserver: the backlog of %s is full, dropping its oldest reports\n",
            s->name.c_str());
    s->dropped_logged = now;
  } else if (now - s->dropped_logged >= kDropLogInterval) {
    fprintf(stderr,
            "vxserver: %llu reports to %s dropped so far from its full backlog (%llu in all to "
            "queue %s)\n",
            static_cast<unsigned long long>(s->dropped), s->name.c_str(),
            static_cast<unsigned long long>(in_all), s->queue.c_str());
    s->dropped_logged = now;
  }
}

void PointServer::Full(Subscriber *s) {
  if (transport_->WaitForRoom(s)) {
    s->waiting = true;
  } else {
    transport_->Detach(s);
  }
}

void PointServer::Drain(Subscriber *s) {
  while (!s->backlog.empty()) {
    switch (transport_->Send(s, s->backlog.front())) {
      case Transport::Sent::kOk:
        s->backlog_bytes -= s->backlog.front().size();
        s->backlog.pop_front();
        break;
      case Transport::Sent::kGone:
        transport_->Detach(s);
        return;
      case Transport::Sent::kFull:
      case Transport::Sent::kPending:  // Send waits for the answer
        Full(s);
        return;
    }
  }
  if (s->dropped != 0) {
    const auto in_all = static_cast<unsigned long long>(drops_[s->queue]);
    fprintf(stderr,
            "vxserver: %llu reports to %s were dropped from its full backlog (%llu in all to "
            "queue %s)\n",
            static_cast<unsigned long long>(s->dropped), s->name.c_str(), in_all, s->queue.c_str());
    s->dropped = 0;
  }
}

void PointServer::OnRoom() {
  for (auto &[addr, s] : subscribers_) {
    if (!s.waiting) continue;
    s.waiting = false;
    Drain(&s);
  }
  DropGone();
}

void PointServer::DropGone() {
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto next = std::next(it);
    if (it->second.handle == nullptr) Drop(it);
    it = next;
  }
}

void PointServer::Drop(std::map<ClientAddr, Subscriber>::iterator it) {
  Subscriber &s = it->second;
  if (s.pending) Settle(&s);  // a last report that found no room is counted as lost
  if (s.handle != nullptr) {
    transport_->Detach(&s);
  } else {
    fprintf(stderr, "vxserver: subscriber %s has gone\n", s.name.c_str());
  }
  if (s.dropped != 0 || !s.backlog.empty()) {
    fprintf(stderr, "vxserver: %llu reports to %s were lost\n",
            static_cast<unsigned long long>(s.dropped + s.backlog.size()), s.name.c_str());
  }
  clients_[it->first].format = s.format;
  subscribers_.erase(it);
  dirty_ = subs_dirty_ = true;
  PruneClients();
  PruneDrops();
}

// Counts of queues that no subscriber holds are forgotten beyond kMaxDropQueues (a queue that
// subscribes again after a restart of the queue server keeps its count while there is room).
void PointServer::PruneDrops() {
  if (drops_.size() <= kMaxDropQueues) return;
  std::set<std::string_view> held;
  for (const auto &[addr, s] : subscribers_) held.insert(s.queue);
  for (auto it = drops_.begin(); it != drops_.end() && drops_.size() > kMaxDropQueues;) {
    it = held.count(it->first) == 0 ? drops_.erase(it) : std::next(it);
  }
}

void PointServer::RestoreDrops(const DropCounts &counts) {
  for (const auto &[addr, s] : subscribers_) {
    const auto it = counts.find(s.queue);
    if (it != counts.end() && !s.queue.empty()) drops_[s.queue] = it->second;
  }
}

// Clients that only set a format are forgotten, oldest use first, beyond max_clients.
void PointServer::PruneClients() {
  if (clients_.size() <= options_.max_clients) return;
  std::vector<std::pair<uint64_t, ClientAddr>> order;
  order.reserve(clients_.size());
  for (const auto &[addr, c] : clients_) order.emplace_back(c.used, addr);
  std::sort(order.begin(), order.end());
  const size_t keep = options_.max_clients * 3 / 4;
  for (size_t i = 0; i + keep < order.size(); ++i) clients_.erase(order[i].second);
}

void PointServer::Restore(std::map<std::string, Point, std::less<>> points,
                          std::vector<Subscriber> subs) {
  points_ = std::move(points);
  for (Subscriber &s : subs) {
    if (!transport_->AttachByName(&s)) {
      fprintf(stderr, "vxserver: subscriber %s has gone\n", s.name.c_str());
      dirty_ = subs_dirty_ = true;
      continue;
    }
    const ClientAddr addr = s.addr;
    if (!subscribers_.try_emplace(addr, std::move(s)).second) {
      transport_->Detach(&s);
      dirty_ = subs_dirty_ = true;
    }
  }
}

}  // namespace vx
