// The point server's own logic, apart from message passing: its points, the commands of the
// point server protocol with their status codes, the clients' record formats, and the
// subscribers with their reports and bounded backlogs. The program vxserver feeds it the
// commands it receives and hands it a Transport that reaches the subscribers' queues.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct PT_Point;

namespace vx {

// Status codes of the replies.
constexpr int16_t kOk = 0;
constexpr int16_t kError = 1;
constexpr int16_t kNoQueue = 12;  // the subscriber has no queue, or is not registered
constexpr int16_t kLocked = 7;
constexpr int16_t kSecurity = 8;
constexpr int16_t kNoPoint = 9;
constexpr int16_t kSyntax = 13;
constexpr int16_t kExists = 20;

// Record formats, as the format command names them.
constexpr int32_t kFormatText = 1;
constexpr int32_t kFormatRaw = 2;
constexpr int32_t kFormatHex = 4;

constexpr size_t kMaxName = 256;  // longest point name (the binary forms carry no more)
// Most names of one "(report_list NAME...)" command: their records fit one reply.
constexpr int kMaxReportList = 32;

// Value types of a point.
constexpr int16_t kString = 0;
constexpr int16_t kReal = 1;
constexpr int16_t kInteger = 2;

struct Point {
  int16_t type = kReal;
  std::string text;  // value of a string point
  double real = 0;
  int32_t integer = 0;
  int16_t conf = 0;
  int16_t locked = 0;
  int16_t security = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// Writes one record of `point` in `format` after the end of `out`, with `head` as the first
// word of the text form and the point's own security. False when it cannot be written in
// `room` bytes (out is then unchanged).
bool EncodePoint(const std::string &name, const Point &point, const char *head, int32_t format,
                 size_t room, std::string *out);

// The point held by a decoded record (its name aside).
Point FromRecord(const PT_Point &record);

// A point name the server keeps: 1 to kMaxName bytes, no white space or control bytes.
bool ValidPointName(std::string_view name);

// Address of a client task, as its message header and the platform tell it.
struct ClientAddr {
  int32_t nd = 0;
  int32_t pid = 0;
  int32_t chid = 0;
  auto operator<=>(const ClientAddr &) const = default;
};

struct Subscriber {
  ClientAddr addr;
  std::string name;   // task name on the name server
  std::string queue;  // name of its queue, under which its dropped reports are counted
  int32_t format = kFormatText;
  bool all = false;    // report_all: every point
  int32_t number = 0;  // the number the report_all command gave
  int32_t flag = 0;    // its domain flag
  std::set<std::string, std::less<>> points;
  std::deque<std::string> backlog;  // reports waiting for room, oldest first
  size_t backlog_bytes = 0;         // the bytes of the reports in the backlog
  uint64_t dropped = 0;             // reports dropped from the full backlog since it last drained
  double dropped_logged = 0;        // when the drops were last counted on standard error
  bool waiting = false;             // a room notification is armed
  bool pending = false;             // in_flight is on its way; the transport's answer is to come
  std::string in_flight;            // the report begun last, while pending
  void *handle = nullptr;           // the transport's record of the subscriber's queue
};

// Reaches the subscribers' queues for the core.
class Transport {
 public:
  enum class Sent { kOk, kFull, kGone, kPending };
  virtual ~Transport() = default;
  // Finds the registered task at s->addr and opens its queue for writing; fills s->name and
  // s->handle. False when the task is not registered or has no queue.
  virtual bool AttachByAddr(Subscriber *s) = 0;
  // The same for a subscriber known by s->name (after a restart); fills s->addr.
  virtual bool AttachByName(Subscriber *s) = 0;
  // Writes one report (its data, without the terminator) into the subscriber's queue.
  virtual Sent Send(Subscriber *s, std::string_view data) = 0;
  // Begins that write without waiting for the queue's answer: kPending when the report is on
  // its way (Settle then tells how it went), or what Send returns. `data` need not outlive
  // the call. Nothing else is sent to s before Settle.
  virtual Sent Start(Subscriber *s, std::string_view data) { return Send(s, data); }
  // The answer to the report begun last on s: kOk, kFull or kGone. `data` is that report
  // again, for a transport that must write it anew.
  virtual Sent Settle(Subscriber *, std::string_view) { return Sent::kOk; }
  // Asks for one notification when room appears in the subscriber's full queue; false when
  // the queue has gone.
  virtual bool WaitForRoom(Subscriber *s) = 0;
  // Closes the subscriber's queue; s->handle becomes null.
  virtual void Detach(Subscriber *s) = 0;
};

struct CoreOptions {
  std::set<int32_t> formats = {kFormatText, kFormatRaw, kFormatHex};  // accepted formats
  // Data bytes of one record's report or read reply, terminator included: every record fits
  // into this room in every accepted format.
  size_t report_capacity = 8192;
  // Data bytes a report of several records may fill, terminator included; below
  // report_capacity (0 by default) it is report_capacity.
  size_t report_bytes = 0;
  // What a subscriber's backlog keeps while its queue is full: reports and their bytes.
  size_t backlog = 1000000;
  size_t backlog_bytes = 64 << 20;
  // Longest string value a write or append may leave; a value must also fit, as a record in
  // every accepted format, into one report (so that every read and report can carry it).
  size_t max_string = 65535;
  size_t max_clients = 4096;  // format settings kept for clients that do not subscribe
  bool summaries = true;      // fill Reply::summary (the command log's line)
};

constexpr double kDropLogInterval = 10;  // seconds between lines that count dropped reports
constexpr size_t kMaxDropQueues = 256;   // counts kept of queues that no subscriber holds

class PointServer {
 public:
  PointServer(CoreOptions options, Transport *transport);
  ~PointServer();
  PointServer(const PointServer &) = delete;
  PointServer &operator=(const PointServer &) = delete;

  struct Reply {
    int16_t status = kOk;
    std::string data;     // a point record for report and read, else empty
    std::string summary;  // the command for a log: its text, or "write/FORM NAME..."
  };
  // Handles one command: `length` bytes of `data` (changed in place; a text command ends at
  // the first zero byte). Changes are reported at the next Flush; any command but a write
  // first sends the changes held.
  Reply Handle(const ClientAddr &from, char *data, size_t length);

  // Sends every change since the last Flush to the subscribers it concerns, in their formats.
  // A report may still be on its way when it returns (see Settle).
  void Flush();
  // Waits for the answers to the reports still on their way and deals with each as Flush
  // would have (a full queue keeps it in the backlog). Call it before waiting long for a
  // command: a report is not left unanswered while nothing happens.
  void Settle();
  // True while some report waits for its answer.
  bool reports_on_their_way() const;
  // Changes made since the last Flush.
  size_t held_changes() const { return changes_.size(); }
  // Room appeared in some subscriber's queue: sends what the waiting backlogs hold.
  void OnRoom();

  // Changes a point as the server itself (the simulator); creates it as a real point when
  // missing. A locked point is left alone (false).
  bool SetReal(const std::string &name, double value, uint32_t seconds, uint32_t nanoseconds);

  // True once something worth keeping (points, subscriptions) changed since ClearDirty;
  // subscriptions_dirty() when the subscribers or what they subscribe did (a client relies
  // on those after a restart); sim_dirty() when only the server's own changes (SetReal) did.
  bool dirty() const { return dirty_; }
  bool subscriptions_dirty() const { return subs_dirty_; }
  bool sim_dirty() const { return sim_dirty_; }
  void ClearDirty() { dirty_ = subs_dirty_ = sim_dirty_ = false; }

  const std::map<std::string, Point, std::less<>> &points() const { return points_; }
  const std::map<ClientAddr, Subscriber> &subscribers() const { return subscribers_; }
  const Point *Find(std::string_view name) const;
  // Reports dropped from full backlogs since the start, all subscribers together.
  uint64_t dropped_total() const { return dropped_total_; }
  // Reports dropped for each queue, by its name: a queue that subscribes again goes on with
  // its count. Counts of queues no subscriber holds are forgotten beyond kMaxDropQueues.
  using DropCounts = std::map<std::string, uint64_t, std::less<>>;
  const DropCounts &drops() const { return drops_; }
  // Takes the counts of an earlier run for the queues of the subscribers held now.
  void RestoreDrops(const DropCounts &counts);

  // Restores a state: points as they were, subscribers by name (attached by the transport;
  // those it cannot find are dropped).
  void Restore(std::map<std::string, Point, std::less<>> points, std::vector<Subscriber> subs);

 private:
  struct Client {
    int32_t format = kFormatText;
    uint64_t used = 0;
  };

  Reply Dispatch(const ClientAddr &from, char *data, size_t length);
  Reply Command(const ClientAddr &from, char *text);
  Reply Write(char *data, size_t length);
  int16_t WriteOne(std::string_view name, Point record);
  Reply Report(const ClientAddr &from, const char *name);
  Reply Unreport(const ClientAddr &from, const char *name);
  Reply ReportAll(const ClientAddr &from, const char *number, const char *flag);
  // "(report_list NAME...)": subscribes every point named (making those that are missing) and
  // answers their records one after another in the client's format.
  Reply ReportList(const ClientAddr &from, char **names, int count);
  Reply SetFormat(const ClientAddr &from, const char *format);
  Reply Read(const ClientAddr &from, const char *name, const char *head);
  Reply Create(const char *name);
  Reply Append(const char *name, const char *text, const char *sec, const char *ns);
  Reply Math(const char *op, const char *name, const char *operand, const char *sec,
             const char *ns);
  Reply Lock(const char *name, const char *level, const char *value, bool secure);

  int32_t FormatOf(const ClientAddr &from);
  Subscriber *Subscribe(const ClientAddr &from, int16_t *status);
  bool Fits(const std::string &name, const Point &point) const;
  void Changed(const std::string &name, const Point &point);
  // Sends *report or keeps a copy of it in the backlog; *report keeps its room to be reused
  // (it may have been swapped with s->in_flight).
  void Deliver(Subscriber *s, std::string *report);
  // The answer to s's report on its way.
  void Settle(Subscriber *s);
  // Deals with a queue's answer to `report`: a queue gone detaches s; a full one arms the
  // notification of room and keeps the report in the backlog.
  void Answered(Subscriber *s, Transport::Sent answer, const std::string &report);
  // Keeps a copy of the report in s's backlog, dropping the oldest beyond its bounds.
  void Keep(Subscriber *s, const std::string &report);
  void Full(Subscriber *s);
  void DropGone();
  void Drain(Subscriber *s);
  void Drop(std::map<ClientAddr, Subscriber>::iterator it);
  void PruneDrops();
  void PruneClients();

  CoreOptions options_;
  Transport *transport_;
  std::map<std::string, Point, std::less<>> points_;
  std::map<ClientAddr, Client> clients_;
  std::map<ClientAddr, Subscriber> subscribers_;
  std::vector<std::pair<std::string, Point>> changes_;  // since the last Flush, in order
  // What Flush works with, kept for their room from one Flush to the next: the changes it
  // sends, their records per format, and the report it fills.
  struct Encoded {
    int32_t format = 0;
    bool ready = false;        // holds this Flush's records
    std::string bytes;         // the records one after another
    std::vector<size_t> ends;  // end of change i's record in bytes; an empty one did not fit
  };
  std::vector<std::pair<std::string, Point>> flushing_;
  std::vector<Encoded> encoded_;
  std::string report_;
  std::string spare_;    // the room of a report answered, for the next one that goes on its way
  std::string command_;  // the copy of the command that Handle works on
  uint64_t clock_ = 0;
  uint64_t dropped_total_ = 0;
  DropCounts drops_;
  bool dirty_ = false;
  bool subs_dirty_ = false;
  bool sim_dirty_ = false;
};

}  // namespace vx
