#include "servers/vxserver_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "points/pt_parse.h"

namespace {

using vx::ClientAddr;
using vx::PointServer;
using vx::Subscriber;
using vx::Transport;

// Queues held in memory: each registered task has a queue of `capacity` reports. With
// `overlap`, a report begun is answered only when the core settles it: it reaches the queue
// (or finds it full or gone) then.
class FakeTransport : public Transport {
 public:
  void Register(const ClientAddr &addr, const std::string &name) { names[addr] = name; }

  bool AttachByAddr(Subscriber *s) override {
    auto it = names.find(s->addr);
    if (it == names.end()) return false;
    s->name = it->second;
    s->queue = "q/" + it->second;
    s->handle = this;
    return true;
  }
  bool AttachByName(Subscriber *s) override {
    for (const auto &[addr, name] : names) {
      if (name == s->name) {
        s->addr = addr;
        s->queue = "q/" + name;
        s->handle = this;
        return true;
      }
    }
    return false;
  }
  Sent Send(Subscriber *s, std::string_view data) override {
    if (gone.count(s->name) != 0) return Sent::kGone;
    auto &q = queues[s->name];
    if (q.size() >= capacity) return Sent::kFull;
    q.emplace_back(data);
    return Sent::kOk;
  }
  Sent Start(Subscriber *s, std::string_view data) override {
    if (!overlap) return Send(s, data);
    events.push_back("start " + s->name);
    return Sent::kPending;
  }
  Sent Settle(Subscriber *s, std::string_view data) override {
    events.push_back("settle " + s->name);
    return Send(s, data);
  }
  bool WaitForRoom(Subscriber *s) override {
    ++waits;
    return gone.count(s->name) == 0;
  }
  void Detach(Subscriber *s) override {
    detached.push_back(s->name);
    s->handle = nullptr;
  }

  std::map<ClientAddr, std::string> names;
  std::map<std::string, std::vector<std::string>> queues;
  std::set<std::string> gone;
  std::vector<std::string> detached;
  size_t capacity = 1000;
  int waits = 0;
  bool overlap = false;
  std::vector<std::string> events;  // starts and settles, with overlap
};

struct Decoded {
  std::string name;
  vx::Point point;
};

// Every record of a report or reply, in order.
std::vector<Decoded> DecodeAll(std::string data) {
  std::vector<Decoded> out;
  data.push_back('\0');
  char *pos = data.data();
  char *end = data.data() + data.size() - 1;
  while (pos != nullptr && pos < end && *pos != '\0') {
    PT_Point r{};
    char name[300];
    r.name = name;
    char *rest = nullptr;
    const int bad =
        PT_ParsePointData(&r, name, sizeof name, pos, static_cast<int32_t>(end - pos + 1), &rest);
    EXPECT_EQ(bad, 0) << "at offset " << (pos - data.data());
    if (bad != 0) break;
    out.push_back({name, vx::FromRecord(r)});
    PT_ClearPoint(&r);
    pos = rest;
  }
  return out;
}

// A write record in `format`, as the client writes it, with `level` as its security.
std::string WriteRecord(const char *name, int16_t type, double real, int32_t integer,
                        const char *text, int32_t format, int level = 0, uint32_t seconds = 1000,
                        uint32_t ns = 5) {
  PT_Point r{};
  r.type = type;
  if (type == PT_REAL) r.value.real = real;
  if (type == PT_INTEGER) r.value.integer = integer;
  if (type == PT_STRING) r.value.str = const_cast<char *>(text);
  r.conf = 90;
  r.name = const_cast<char *>(name);
  r.seconds = seconds;
  r.nanoseconds = ns;
  char out[1024];
  const int n = PT_FormatPoint("write", level, &r, out, sizeof out - 1, format);
  EXPECT_GT(n, 0);
  return std::string(out, static_cast<size_t>(n > 0 ? n : 0));
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : server(Options(), &transport) {
    transport.Register(kAlice, "alice");
    transport.Register(kBob, "bob");
  }
  static vx::CoreOptions Options() {
    vx::CoreOptions o;
    o.report_capacity = 512;
    o.backlog = 3;
    return o;
  }
  PointServer::Reply Cmd(const std::string &text, ClientAddr from = kAlice) {
    std::string buf = text;
    buf.push_back('\0');
    return server.Handle(from, buf.data(), buf.size());
  }
  int16_t Status(const std::string &text, ClientAddr from = kAlice) {
    return Cmd(text, from).status;
  }
  std::vector<Decoded> Reports(const std::string &who) {
    std::vector<Decoded> all;
    for (const std::string &r : transport.queues[who]) {
      for (Decoded &d : DecodeAll(r)) all.push_back(std::move(d));
    }
    return all;
  }

  static constexpr ClientAddr kAlice{0, 100, 1};
  static constexpr ClientAddr kBob{0, 200, 1};
  static constexpr ClientAddr kStranger{0, 300, 1};
  FakeTransport transport;
  PointServer server;
};

TEST_F(CoreTest, CommandsAnswerWithTheSystemStatusCodes) {
  struct Case {
    const char *command;
    int16_t status;
  } cases[] = {
      {"(read T1)", 9},
      {"(create T1)", 0},
      {"(create T1)", 20},
      {"(read T1)", 0},
      {"(frobnicate T1)", 13},
      {"(read)", 13},
      {"(read T1 T2)", 13},
      {"", 13},
      {"(format 3)", 1},
      {"(format 0)", 1},
      {"(format x)", 13},
      {"(format 4)", 0},
      {"(lock T1 0 1)", 0},
      {"(add T1 1 0 0)", 7},
      {"(lock T1 0 0)", 0},
      {"(add T1 1 0 0)", 0},
      {"(add T1 x 0 0)", 13},
      {"(add T1 1 0 1000000000)", 13},
      {"(div T1 0 0 0)", 1},
      {"(add T9 1 0 0)", 9},
      {"(append T1 \"x\" 0 0)", 1},
      {"(unreport T9)", 9},
      {"(lock T1 x 0)", 13},
      {"(secure T9 0 0)", 9},
      {"(report_all 5 x)", 13},
  };
  for (const Case &c : cases) EXPECT_EQ(Status(c.command), c.status) << c.command;
}

TEST_F(CoreTest, WrittenRecordsOfEveryFormatReadBack) {
  ASSERT_EQ(Status("(create R)"), 0);
  ASSERT_EQ(Status("(create I)"), 0);
  ASSERT_EQ(Status("(create S)"), 0);
  for (int32_t format : {vx::kFormatText, vx::kFormatRaw, vx::kFormatHex}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(Status(WriteRecord("R", PT_REAL, 2.5 * format, 0, nullptr, format)), 0);
    EXPECT_EQ(Status(WriteRecord("I", PT_INTEGER, 0, -7 * format, nullptr, format)), 0);
    EXPECT_EQ(Status(WriteRecord("S", PT_STRING, 0, 0, "a \"q\" (x)", format)), 0);
    EXPECT_EQ(server.Find("R")->real, 2.5 * format);
    EXPECT_EQ(server.Find("I")->integer, -7 * format);
    EXPECT_EQ(server.Find("S")->text, "a \"q\" (x)");
    EXPECT_EQ(server.Find("S")->conf, 90);
    EXPECT_EQ(server.Find("S")->seconds, 1000u);
    EXPECT_EQ(server.Find("S")->nanoseconds, 5u);
  }
  // A read reply holds one record in the client's format, text until it asks for another.
  auto reply = Cmd("(read R)");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.data.substr(0, 7), "(read R");
  ASSERT_EQ(Status("(format 2)"), 0);
  reply = Cmd("(read R)");
  EXPECT_EQ(reply.data.substr(0, 2), "bp");
  auto records = DecodeAll(reply.data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "R");
  EXPECT_EQ(records[0].point.real, 10.0);
  EXPECT_EQ(Cmd("(read R)", kBob).data.substr(0, 7), "(read R");  // bob still has text
}

TEST_F(CoreTest, BatchOfMixedRecordsIsWrittenInOrder) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(create B)"), 0);
  const std::string batch = WriteRecord("A", PT_REAL, 1, 0, nullptr, vx::kFormatText) +
                            WriteRecord("B", PT_REAL, 2, 0, nullptr, vx::kFormatRaw) +
                            WriteRecord("A", PT_REAL, 3, 0, nullptr, vx::kFormatHex);
  EXPECT_EQ(server.Handle(kAlice, const_cast<char *>(batch.data()), batch.size()).status, 0);
  EXPECT_EQ(server.Find("A")->real, 3);
  EXPECT_EQ(server.Find("B")->real, 2);
  // A missing point in the middle: the others are written, the status tells.
  const std::string partial = WriteRecord("A", PT_REAL, 4, 0, nullptr, vx::kFormatRaw) +
                              WriteRecord("Z", PT_REAL, 5, 0, nullptr, vx::kFormatRaw) +
                              WriteRecord("B", PT_REAL, 6, 0, nullptr, vx::kFormatRaw);
  EXPECT_EQ(server.Handle(kAlice, const_cast<char *>(partial.data()), partial.size()).status, 9);
  EXPECT_EQ(server.Find("A")->real, 4);
  EXPECT_EQ(server.Find("B")->real, 6);
  EXPECT_EQ(server.Find("Z"), nullptr);
}

TEST_F(CoreTest, DamagedWriteRecordsAreRefused) {
  ASSERT_EQ(Status("(create A)"), 0);
  std::string raw = WriteRecord("A", PT_REAL, 1, 0, nullptr, vx::kFormatRaw);
  // Cut short: the record crosses the end of the message.
  EXPECT_EQ(server.Handle(kAlice, raw.data(), raw.size() - 3).status, 13);
  EXPECT_EQ(server.Find("A")->real, 0);
  EXPECT_EQ(Status("(write A)"), 13);
  // A binary name holding a space or nothing is refused.
  EXPECT_EQ(Status(WriteRecord("A B", PT_REAL, 1, 0, nullptr, vx::kFormatHex)), 1);
}

TEST_F(CoreTest, LockAndSecurityForbidChanges) {
  ASSERT_EQ(Status("(create P)"), 0);
  EXPECT_EQ(Status("(secure P 5 5)"), 0);
  EXPECT_EQ(server.Find("P")->security, 5);
  EXPECT_EQ(Status("(secure P 4 0)"), 8);  // below the point's security
  EXPECT_EQ(Status("(secure P 5 6)"), 8);  // above the client's own level
  EXPECT_EQ(Status("(lock P 4 1)"), 8);
  EXPECT_EQ(Status(WriteRecord("P", PT_REAL, 1, 0, nullptr, vx::kFormatRaw, 4)), 8);
  EXPECT_EQ(Status(WriteRecord("P", PT_REAL, 1, 0, nullptr, vx::kFormatRaw, 5)), 0);
  EXPECT_EQ(Status("(lock P 5 1)"), 0);
  EXPECT_EQ(server.Find("P")->locked, 1);
  EXPECT_EQ(Status(WriteRecord("P", PT_REAL, 2, 0, nullptr, vx::kFormatRaw, 9)), 7);
  EXPECT_EQ(Status("(mult P 2 0 0)"), 7);
  EXPECT_EQ(server.Find("P")->real, 1);
  EXPECT_FALSE(server.SetReal("P", 3, 1, 0));  // the simulator leaves a locked point alone
  EXPECT_EQ(server.Find("P")->real, 1);
}

TEST_F(CoreTest, ArithmeticAndAppendStampTheCommandTime) {
  ASSERT_EQ(Status("(create T1)"), 0);
  ASSERT_EQ(Status(WriteRecord("T1", PT_REAL, 10, 0, nullptr, vx::kFormatText)), 0);
  EXPECT_EQ(Status("(div T1 4 1000 5)"), 0);
  EXPECT_EQ(server.Find("T1")->real, 2.5);
  EXPECT_EQ(server.Find("T1")->seconds, 1000u);
  EXPECT_EQ(server.Find("T1")->nanoseconds, 5u);
  EXPECT_EQ(Status("(add T1 0.5 1001 0)"), 0);
  EXPECT_EQ(Status("(mult T1 3 1002 0)"), 0);
  EXPECT_EQ(server.Find("T1")->real, 9);

  ASSERT_EQ(Status("(create N)"), 0);
  ASSERT_EQ(Status(WriteRecord("N", PT_INTEGER, 0, 7, nullptr, vx::kFormatText)), 0);
  EXPECT_EQ(Status("(div N 2 0 0)"), 0);
  EXPECT_EQ(server.Find("N")->integer, 3);
  EXPECT_EQ(Status("(mult N 1e12 0 0)"), 1);  // beyond 32 bits: refused, unchanged
  EXPECT_EQ(server.Find("N")->integer, 3);

  ASSERT_EQ(Status("(create S)"), 0);
  ASSERT_EQ(Status(WriteRecord("S", PT_STRING, 0, 0, "ab", vx::kFormatText)), 0);
  EXPECT_EQ(Status("(append S \" c\\\"d\" 7 8)"), 0);
  EXPECT_EQ(server.Find("S")->text, "ab c\"d");
  EXPECT_EQ(server.Find("S")->seconds, 7u);
  EXPECT_EQ(Status("(add S 1 0 0)"), 1);
}

TEST_F(CoreTest, SubscribersGetEachChangeInTheirFormatSeveralPerReport) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(create B)"), 0);
  server.Flush();
  ASSERT_EQ(Status("(format 4)", kBob), 0);
  auto reply = Cmd("(report A)");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(DecodeAll(reply.data).size(), 1u);
  ASSERT_EQ(Status("(report A)", kBob), 0);
  ASSERT_EQ(Status("(report B)", kBob), 0);
  EXPECT_EQ(Status("(report A)", kStranger), 12);  // not registered: nowhere to report to

  EXPECT_EQ(Status(WriteRecord("A", PT_REAL, 1, 0, nullptr, vx::kFormatRaw)), 0);
  EXPECT_EQ(Status(WriteRecord("B", PT_REAL, 2, 0, nullptr, vx::kFormatRaw)), 0);
  EXPECT_EQ(Status(WriteRecord("A", PT_REAL, 3, 0, nullptr, vx::kFormatRaw)), 0);
  server.Flush();

  ASSERT_EQ(transport.queues["alice"].size(), 1u);
  auto a = Reports("alice");
  ASSERT_EQ(a.size(), 2u);  // only A, both changes
  EXPECT_EQ(a[0].point.real, 1);
  EXPECT_EQ(a[1].point.real, 3);
  EXPECT_EQ(transport.queues["alice"][0].substr(0, 7), "(report");

  ASSERT_EQ(transport.queues["bob"].size(), 1u);
  EXPECT_EQ(transport.queues["bob"][0].substr(0, 2), "hp");
  auto b = Reports("bob");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].name, "A");
  EXPECT_EQ(b[1].name, "B");
  EXPECT_EQ(b[2].point.real, 3);

  // After unreport nothing more comes, and with no point left the subscriber goes.
  EXPECT_EQ(Status("(unreport A)"), 0);
  EXPECT_EQ(Status("(add A 1 0 0)"), 0);
  server.Flush();
  EXPECT_EQ(transport.queues["alice"].size(), 1u);
  EXPECT_EQ(server.subscribers().count(kAlice), 0u);
}

// Subscribers of one format share the records of a pass, each getting only its own points;
// the next pass holds only its own changes, with records as long as before or shorter.
TEST_F(CoreTest, SubscribersOfOneFormatEachGetTheirOwnPointsPassAfterPass) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(create B)"), 0);
  server.Flush();
  ASSERT_EQ(Status("(report A)"), 0);
  ASSERT_EQ(Status("(report B)", kBob), 0);
  ASSERT_EQ(Status("(report A)", kBob), 0);
  EXPECT_EQ(Status(WriteRecord("A", PT_REAL, 1.25, 0, nullptr, vx::kFormatText)), 0);
  EXPECT_EQ(Status(WriteRecord("B", PT_REAL, 2, 0, nullptr, vx::kFormatText)), 0);
  EXPECT_EQ(Status(WriteRecord("A", PT_REAL, 123456.5, 0, nullptr, vx::kFormatText)), 0);
  server.Flush();
  EXPECT_EQ(Status(WriteRecord("B", PT_REAL, 7, 0, nullptr, vx::kFormatText)), 0);
  server.Flush();

  auto a = Reports("alice");
  ASSERT_EQ(a.size(), 2u);  // A twice, no B
  EXPECT_EQ(a[0].point.real, 1.25);
  EXPECT_EQ(a[1].point.real, 123456.5);
  auto b = Reports("bob");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].name, "A");
  EXPECT_EQ(b[1].name, "B");
  EXPECT_EQ(b[2].point.real, 123456.5);
  EXPECT_EQ(b[3].name, "B");
  EXPECT_EQ(b[3].point.real, 7);
  ASSERT_EQ(transport.queues["bob"].size(), 2u);  // one report per pass
  EXPECT_EQ(transport.queues["alice"].size(), 1u);
}

TEST_F(CoreTest, ReportListSubscribesManyPointsMakingMissingOnesInOneReply) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status(WriteRecord("A", PT_REAL, 1.5, 0, nullptr, vx::kFormatText)), 0);
  server.Flush();
  auto reply = Cmd("(report_list A NEW B)");
  ASSERT_EQ(reply.status, 0);
  // One record per name, in the order asked; the missing ones are made.
  const std::vector<Decoded> records = DecodeAll(reply.data);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "A");
  EXPECT_EQ(records[0].point.real, 1.5);
  EXPECT_EQ(records[1].name, "NEW");
  EXPECT_EQ(records[2].name, "B");
  EXPECT_NE(server.Find("NEW"), nullptr);
  EXPECT_EQ(server.subscribers().at(kAlice).points.size(), 3u);
  // The making of a point is not reported a second time to the subscriber that asked.
  server.Flush();
  EXPECT_TRUE(transport.queues["alice"].empty());
  EXPECT_EQ(Status(WriteRecord("NEW", PT_REAL, 7, 0, nullptr, vx::kFormatText)), 0);
  server.Flush();
  ASSERT_EQ(Reports("alice").size(), 1u);

  // A bad name refuses the whole command and changes nothing; so does a stranger.
  EXPECT_EQ(Status("(report_list C \"bad name\")"), 1);
  EXPECT_EQ(server.Find("C"), nullptr);
  EXPECT_EQ(Status("(report_list C)", kStranger), 12);
  EXPECT_EQ(Status("(report_list)"), 13);
  std::string many = "(report_list";
  for (int i = 0; i <= vx::kMaxReportList; ++i) many += " P" + std::to_string(i);
  EXPECT_EQ(Status(many + ")"), 13);
}

TEST_F(CoreTest, ReportAllCoversPointsCreatedLater) {
  ASSERT_EQ(Status("(report_all 5 1)"), 0);
  const Subscriber &s = server.subscribers().at(kAlice);
  EXPECT_TRUE(s.all);
  EXPECT_EQ(s.number, 5);
  EXPECT_EQ(s.flag, 1);
  ASSERT_EQ(Status("(create NEW)"), 0);
  server.Flush();
  auto a = Reports("alice");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "NEW");
}

TEST_F(CoreTest, ReportsAreSplitAtTheReportCapacity) {
  ASSERT_EQ(Status("(report_all 0 0)"), 0);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Status("(create P" + std::to_string(i) + ")"), 0);
  }
  server.Flush();
  const auto &q = transport.queues["alice"];
  EXPECT_GT(q.size(), 1u);
  for (const std::string &r : q) EXPECT_LE(r.size() + 1, 512u);
  auto a = Reports("alice");
  ASSERT_EQ(a.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(a[i].name, "P" + std::to_string(i));
}

TEST_F(CoreTest, FullQueueKeepsABoundedBacklogThatDrainsInOrder) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(report A)"), 0);
  server.Flush();
  transport.capacity = 2;
  for (int i = 1; i <= 7; ++i) {
    ASSERT_EQ(Status("(add A 1 0 0)"), 0);
    server.Flush();  // one report per change
  }
  // 2 in the queue, 3 in the backlog (the bound), 2 dropped: the oldest of the backlog.
  EXPECT_EQ(transport.queues["alice"].size(), 2u);
  EXPECT_EQ(server.subscribers().at(kAlice).backlog.size(), 3u);
  EXPECT_EQ(server.subscribers().at(kAlice).dropped, 2u);
  EXPECT_EQ(transport.waits, 1);

  transport.capacity = 100;  // the reader took its messages: room
  server.OnRoom();
  auto a = Reports("alice");
  std::vector<double> values;
  for (const Decoded &d : a) values.push_back(d.point.real);
  EXPECT_EQ(values, (std::vector<double>{1, 2, 5, 6, 7}));
  EXPECT_TRUE(server.subscribers().at(kAlice).backlog.empty());
  EXPECT_EQ(server.subscribers().at(kAlice).dropped, 0u);
}

TEST_F(CoreTest, GoneSubscriberIsDropped) {
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(report A)"), 0);
  ASSERT_EQ(Status("(report A)", kBob), 0);
  transport.gone.insert("alice");
  ASSERT_EQ(Status("(add A 1 0 0)"), 0);
  server.Flush();
  EXPECT_EQ(server.subscribers().count(kAlice), 0u);
  EXPECT_EQ(server.subscribers().count(kBob), 1u);
  EXPECT_EQ(transport.detached, std::vector<std::string>{"alice"});
  EXPECT_EQ(Reports("bob").size(), 1u);
}

TEST_F(CoreTest, ReportOnItsWayIsAnsweredBeforeTheNextAndBeforeAnyOtherCommand) {
  transport.overlap = true;
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(report A)"), 0);
  ASSERT_EQ(Status(WriteRecord("A", PT_REAL, 1, 0, nullptr, vx::kFormatRaw)), 0);
  server.Flush();
  EXPECT_TRUE(server.reports_on_their_way());
  EXPECT_TRUE(transport.queues["alice"].empty()) << "not answered yet";
  ASSERT_EQ(Status(WriteRecord("A", PT_REAL, 2, 0, nullptr, vx::kFormatRaw)), 0);
  EXPECT_EQ(transport.events, (std::vector<std::string>{"start alice"})) << "a write waits not";
  server.Flush();
  EXPECT_EQ(transport.events,
            (std::vector<std::string>{"start alice", "settle alice", "start alice"}));
  EXPECT_EQ(transport.queues["alice"].size(), 1u);
  ASSERT_EQ(Status("(read A)"), 0);
  EXPECT_FALSE(server.reports_on_their_way()) << "another command finds the reports answered";
  std::vector<double> values;
  for (const Decoded &d : Reports("alice")) values.push_back(d.point.real);
  EXPECT_EQ(values, (std::vector<double>{1, 2}));
}

TEST_F(CoreTest, ReportAnsweredFullWaitsFirstInTheBacklogAndGoneIsDropped) {
  transport.overlap = true;
  ASSERT_EQ(Status("(create A)"), 0);
  ASSERT_EQ(Status("(report A)"), 0);
  ASSERT_EQ(Status("(report A)", kBob), 0);
  transport.capacity = 1;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(Status(WriteRecord("A", PT_REAL, i, 0, nullptr, vx::kFormatRaw)), 0);
    server.Flush();  // one report per change; the one before is answered first
  }
  server.Settle();
  // 1 in the queue; 2 was answered full and waits first, 3 and 4 behind it.
  EXPECT_EQ(transport.queues["alice"].size(), 1u);
  EXPECT_EQ(server.subscribers().at(kAlice).backlog.size(), 3u);
  EXPECT_EQ(transport.waits, 2) << "alice and bob wait for room";
  transport.capacity = 100;
  server.OnRoom();
  for (const char *who : {"alice", "bob"}) {
    std::vector<double> values;
    for (const Decoded &d : Reports(who)) values.push_back(d.point.real);
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4})) << who;
  }

  transport.gone.insert("alice");
  ASSERT_EQ(Status(WriteRecord("A", PT_REAL, 5, 0, nullptr, vx::kFormatRaw)), 0);
  server.Flush();
  EXPECT_EQ(server.subscribers().count(kAlice), 1u) << "its answer has not come";
  server.Settle();
  EXPECT_EQ(server.subscribers().count(kAlice), 0u);
  EXPECT_EQ(transport.detached, std::vector<std::string>{"alice"});
  EXPECT_EQ(Reports("bob").size(), 5u);
}

TEST_F(CoreTest, RestoreAttachesSubscribersByName) {
  std::map<std::string, vx::Point, std::less<>> points;
  points["A"].real = 4;
  std::vector<Subscriber> subs(2);
  subs[0].name = "bob";
  subs[0].format = vx::kFormatRaw;
  subs[0].points.insert("A");
  subs[1].name = "carol";  // no longer registered
  server.Restore(points, subs);
  ASSERT_EQ(server.subscribers().count(kBob), 1u);
  EXPECT_EQ(server.subscribers().size(), 1u);
  EXPECT_EQ(Status("(add A 1 0 0)"), 0);
  server.Flush();
  auto b = Reports("bob");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].point.real, 5);
  EXPECT_EQ(transport.queues["bob"][0].substr(0, 2), "bp");
}

TEST(PointNameTest, ValidNames) {
  EXPECT_TRUE(vx::ValidPointName("plant:T1"));
  EXPECT_TRUE(vx::ValidPointName(std::string(256, 'x')));
  EXPECT_FALSE(vx::ValidPointName(std::string(257, 'x')));
  EXPECT_FALSE(vx::ValidPointName(""));
  EXPECT_FALSE(vx::ValidPointName("T1 9"));
  EXPECT_FALSE(vx::ValidPointName("T\t1"));
}

}  // namespace

namespace {

// A string value that would not fit into one report in every accepted format, or that is
// longer than max_string, is refused up front (status 1) and leaves the point as it was; what
// is accepted can be read and reported in every format.
TEST(CoreStrings, TooLongAStringIsRefusedUpFront) {
  struct Case {
    const char *what;
    std::set<int32_t> formats;
    size_t max_string;
    size_t length;  // of the value written, or appended to "abc"
    bool append;
    int16_t status;
  } const cases[] = {
      {"short", {1, 2, 4}, 65535, 100, false, 0},
      // The hex form takes twice the bytes, the text form room for every byte escaped.
      {"hex form too long for a report", {1, 2, 4}, 65535, 230, false, 1},
      {"fits without the hex form", {1, 2}, 65535, 230, false, 0},
      {"text form too long for a report", {1}, 65535, 300, false, 1},
      {"beyond max_string", {1, 2, 4}, 50, 51, false, 1},
      {"at max_string", {1, 2, 4}, 50, 50, false, 0},
      {"an append that would pass max_string", {1, 2, 4}, 50, 48, true, 1},
      {"an append within it", {1, 2, 4}, 50, 47, true, 0},
      {"an append too long for a report", {1, 2, 4}, 65535, 400, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport transport;
    transport.Register({0, 100, 1}, "alice");
    vx::CoreOptions o;
    o.report_capacity = 512;
    o.formats = c.formats;
    o.max_string = c.max_string;
    PointServer server(o, &transport);
    auto cmd = [&](const std::string &text) {
      std::string buf = text + '\0';
      return server.Handle({0, 100, 1}, buf.data(), buf.size());
    };
    ASSERT_EQ(cmd("(create S)").status, 0);
    ASSERT_EQ(cmd("(write S 0 \"abc\" 100 0 0 1000 0)").status, 0);
    ASSERT_EQ(cmd("(report S)").status, 0);
    const std::string value(c.length, 'v');
    const std::string command = c.append ? "(append S \"" + value + "\" 1000 1)"
                                         : "(write S 0 \"" + value + "\" 100 0 0 1000 1)";
    EXPECT_EQ(cmd(command).status, c.status);
    const std::string expected = c.status != 0 ? "abc" : c.append ? "abc" + value : value;
    EXPECT_EQ(server.Find("S")->text, expected);
    for (const int32_t format : c.formats) {
      ASSERT_EQ(cmd("(format " + std::to_string(format) + ")").status, 0);
      EXPECT_EQ(cmd("(read S)").status, 0) << "format " << format;
    }
    server.Flush();
    const auto &reports = transport.queues["alice"];
    ASSERT_EQ(reports.size(), c.status == 0 ? 1u : 0u);  // a refused write reports nothing
    if (c.status == 0) {
      const auto last = DecodeAll(reports.back());
      ASSERT_EQ(last.size(), 1u);
      EXPECT_EQ(last.back().point.text, expected);
    }
  }
}

// The backlog of a subscriber whose queue stays full is bounded by its bytes as well as by its
// reports: beyond either bound the oldest reports go, and every drop is counted.
TEST(CoreBacklog, BoundedByBytesAndByReports) {
  // The size of one report of A, in text form, with a one-digit value.
  vx::Point one_digit;
  one_digit.real = 5;
  one_digit.seconds = 1000;
  std::string sample;
  ASSERT_TRUE(vx::EncodePoint("A", one_digit, "report", vx::kFormatText, 1000, &sample));
  const size_t one = sample.size();
  struct Case {
    const char *what;
    size_t reports, bytes;
    size_t kept;  // the newest reports: of the values 8, 9 and 10 for three
  } const cases[] = {
      {"bytes bind", 1000000, 3 * one + 2, 3},
      {"reports bind", 2, 1 << 20, 2},
      {"both roomy", 1000000, 1 << 20, 10},
      {"no report fits", 1000000, one - 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport transport;
    transport.Register({0, 100, 1}, "alice");
    vx::CoreOptions o;
    o.backlog = c.reports;
    o.backlog_bytes = c.bytes;
    PointServer server(o, &transport);
    auto cmd = [&](const std::string &text) {
      std::string buf = text + '\0';
      return server.Handle({0, 100, 1}, buf.data(), buf.size()).status;
    };
    ASSERT_EQ(cmd("(create A)"), 0);
    ASSERT_EQ(cmd("(report A)"), 0);
    server.Flush();
    transport.capacity = 0;  // the subscriber stalls
    for (int i = 1; i <= 10; ++i) {
      ASSERT_EQ(cmd("(add A 1 1000 0)"), 0);
      server.Flush();
    }
    const Subscriber &s = server.subscribers().at({0, 100, 1});
    EXPECT_EQ(s.backlog.size(), c.kept);
    size_t bytes = 0;
    for (const std::string &r : s.backlog) bytes += r.size();
    EXPECT_EQ(s.backlog_bytes, bytes);
    EXPECT_LE(bytes, c.bytes);
    EXPECT_EQ(server.dropped_total(), 10 - c.kept);
    transport.capacity = 100;
    server.OnRoom();
    std::vector<double> values;
    for (const std::string &r : transport.queues["alice"]) {
      for (const Decoded &d : DecodeAll(r)) values.push_back(d.point.real);
    }
    ASSERT_EQ(values.size(), c.kept);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 10 - c.kept + 1 + i);
  }
}

// Reports gather changes up to report_bytes, each record within report_capacity. The buffer
// that builds every subscriber's report in turn keeps the room of the longest: a stalled
// subscriber's small report taken into its backlog must not carry that room along, or the
// bound on bytes would bound the count of bytes and not the memory held.
TEST(CoreBacklog, GatheredReportsUpToReportBytesAndABacklogOfReportsInTheirOwnRoom) {
  const ClientAddr kBusy{0, 100, 1}, kStalled{0, 200, 1};
  constexpr int kPoints = 500, kPasses = 10;
  FakeTransport transport;
  transport.Register(kBusy, "busy");
  transport.Register(kStalled, "stalled");
  vx::CoreOptions o;
  o.report_capacity = 8192;
  o.report_bytes = 65536;
  PointServer server(o, &transport);
  auto cmd = [&](const std::string &text, ClientAddr from) {
    std::string buf = text + '\0';
    return server.Handle(from, buf.data(), buf.size()).status;
  };
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(cmd("(create P" + std::to_string(i) + ")", kBusy), 0);
  server.Flush();
  ASSERT_EQ(cmd("(report_all 0 0)", kBusy), 0);
  ASSERT_EQ(cmd("(report P0)", kStalled), 0);
  transport.queues["stalled"].assign(transport.capacity, "full");
  for (int pass = 0; pass < kPasses; ++pass) {
    std::string writes;  // one command: its changes are held until the Flush
    for (int i = 0; i < kPoints; ++i) {
      writes += "(write P" + std::to_string(i) + " 1 " + std::to_string(pass) + " 100 0 0 1000 0)";
    }
    ASSERT_EQ(cmd(writes, kBusy), 0);
    server.Flush();
  }
  const std::vector<std::string> &busy = transport.queues["busy"];
  ASSERT_EQ(busy.size(), static_cast<size_t>(kPasses));  // one report per pass
  for (const std::string &r : busy) {
    EXPECT_GT(r.size(), o.report_capacity);
    EXPECT_LT(r.size(), o.report_bytes);
    EXPECT_EQ(DecodeAll(r).size(), static_cast<size_t>(kPoints));
  }
  const Subscriber &s = server.subscribers().at(kStalled);
  ASSERT_EQ(s.backlog.size(), static_cast<size_t>(kPasses));
  for (const std::string &r : s.backlog) {
    EXPECT_EQ(DecodeAll(r).size(), 1u);
    EXPECT_LE(r.capacity(), 2 * r.size() + 32) << "a report of " << r.size() << " bytes";
  }
}

}  // namespace

// Every dropped report is counted for its subscriber's queue: the count goes on when the queue
// subscribes again after it was dropped as gone, a restart takes the counts of the queues it
// still serves, and counts of queues that nobody holds are bounded.
TEST(CoreDrops, CountedByQueueAcrossSubscriptions) {
  FakeTransport transport;
  const ClientAddr alice{0, 100, 1};
  transport.Register(alice, "alice");
  vx::CoreOptions o;
  o.backlog = 3;
  auto server = std::make_unique<PointServer>(o, &transport);
  auto cmd = [&](const std::string &text, ClientAddr from) {
    std::string buf = text + '\0';
    return server->Handle(from, buf.data(), buf.size()).status;
  };
  auto stall = [&](int changes) {
    transport.capacity = transport.queues["alice"].size();  // nothing more goes in
    for (int i = 0; i < changes; ++i) {
      ASSERT_EQ(cmd("(add A 1 1000 0)", alice), 0);
      server->Flush();
    }
    transport.queues["alice"].clear();  // the reader takes everything
    transport.capacity = 1000;
    server->OnRoom();
  };
  ASSERT_EQ(cmd("(create A)", alice), 0);
  ASSERT_EQ(cmd("(report A)", alice), 0);
  server->Flush();
  stall(5);  // 3 kept, 2 dropped
  EXPECT_EQ(server->drops(), (PointServer::DropCounts{{"q/alice", 2}}));
  EXPECT_EQ(server->subscribers().at(alice).dropped, 0u) << "the episode ended";

  transport.gone.insert("alice");  // its queue went away: the subscriber is dropped
  ASSERT_EQ(cmd("(add A 1 1000 0)", alice), 0);
  server->Flush();
  ASSERT_TRUE(server->subscribers().empty());
  transport.gone.clear();
  ASSERT_EQ(cmd("(report A)", alice), 0);  // the same queue again
  stall(4);
  EXPECT_EQ(server->drops(), (PointServer::DropCounts{{"q/alice", 3}}));
  EXPECT_EQ(server->dropped_total(), 3u);

  // A restart with alice restored from the state: its count goes on, carol's is not taken.
  std::vector<Subscriber> subs(1);
  subs[0].name = "alice";
  subs[0].all = true;
  server = std::make_unique<PointServer>(o, &transport);
  server->Restore({}, std::move(subs));
  server->RestoreDrops({{"q/alice", 3}, {"q/carol", 9}});
  EXPECT_EQ(server->drops(), (PointServer::DropCounts{{"q/alice", 3}}));
  ASSERT_EQ(cmd("(create A)", alice), 0);
  server->Flush();
  stall(4);
  EXPECT_EQ(server->drops(), (PointServer::DropCounts{{"q/alice", 4}}));

  // Queues of subscribers that went away are forgotten beyond the bound, alice's is kept.
  const int kOthers = static_cast<int>(vx::kMaxDropQueues) + 10;
  for (int i = 0; i < kOthers; ++i) {
    const ClientAddr addr{0, 1000 + i, 1};
    const std::string name = "s" + std::to_string(i);
    transport.Register(addr, name);
    ASSERT_EQ(cmd("(report A)", addr), 0);
    transport.capacity = 0;
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(cmd("(add A 1 1000 0)", alice), 0);
      server->Flush();
    }
    transport.capacity = 1000;
    transport.gone.insert(name);
    server->OnRoom();  // its backlog finds the queue gone: the subscriber is dropped
    ASSERT_EQ(server->subscribers().count(addr), 0u);
    transport.queues.clear();
  }
  EXPECT_EQ(server->drops().size(), vx::kMaxDropQueues);
  EXPECT_EQ(server->drops().count("q/alice"), 1u);
}
