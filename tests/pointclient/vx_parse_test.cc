// Addressing, recovery, formats and subscriptions against the real name server, queue server
// and point servers.
#include "pointclient/vx_parse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "ipc/ip_zorvek.h"
#include "pointclient/vx_private.h"
#include "pointclient/vx_user.h"
#include "tests/pointclient/vx_node.h"
#include "util/me_util.h"

namespace {

using Records = std::vector<std::pair<std::string, PT_Point>>;

// The text before the first colon of a point's name picks the server and wins over the client's
// own domain: with client domain plant, "line:a:b" still leads to /vx/line. Without a colon the
// client's domain decides, and without that, or with a null client, the name is /vx/default. A
// domain is cut to 11 characters, so the 15 letters of abcdefghijklmno end at k.
TEST(VxServerNameTest, DomainRules) {
  IP_Task *plant = IP_TaskCreate(0, 0, 0, "c", "plant", nullptr, 0, 0);
  IP_Task *none = IP_TaskNew();  // a client task without a domain
  struct Case {
    const IP_Task *client;
    const char *point;
    const char *server;
  } cases[] = {
      {nullptr, "plant:T1", "/vx/plant"},
      {none, "plant:T1", "/vx/plant"},
      {none, "abcdefghijklmno:X", "/vx/abcdefghijk"},
      {plant, "T1", "/vx/plant"},
      {plant, "line:a:b", "/vx/line"},
      {none, "T1", "/vx/default"},
      {nullptr, "T1", "/vx/default"},
  };
  for (const Case &c : cases) {
    char out[64];
    ASSERT_EQ(VX_ServerName(c.client, c.point, out, sizeof out), 0);
    EXPECT_STREQ(out, c.server) << c.point;
  }
  // "/vx/plant" is nine characters and needs ten bytes with its terminator, so eight are refused
  // with -1.
  char small[8];
  EXPECT_EQ(VX_ServerName(nullptr, "plant:T1", small, sizeof small), -1);
  IP_TaskDestroy(plant);
  IP_TaskDestroy(none);
}

// A batch of writes goes to one server while the names lead to the same server name: the
// quick comparison agrees with the names VX_ServerName makes, for every pair and room.
TEST(VxServerNameTest, SameServerAgreesWithTheServerNames) {
  IP_Task *plant = IP_TaskCreate(0, 0, 0, "c", "plant", nullptr, 0, 0);
  const char *names[] = {
      "T1",       "plant:T1", "plant:T2",          "line:T1",        "default:T1",
      "line:a:b", ":T1",      "abcdefghijklmno:X", "abcdefghijkZ:Y", "abcdefghijk:Q"};
  for (const IP_Task *client :
       {static_cast<const IP_Task *>(nullptr), static_cast<const IP_Task *>(plant)}) {
    // The sizes sit around the limits of the names: ten bytes just hold "/vx/plant", nine hold
    // "/vx/line" but no longer "/vx/plant", and zero holds nothing. A pair that agrees at 64 may
    // therefore stop agreeing at a smaller size.
    for (const int size : {64, 10, 9, 8, 5, 4, 0}) {
      for (const char *a : names) {
        for (const char *b : names) {
          char na[64], nb[64];
          // A name that does not fit makes the pair count as different, even when both names are
          // equal. The order of the tests matters too: strcmp runs only after both buffers have
          // been filled.
          const bool same = VX_ServerName(client, a, na, size) == 0 &&
                            VX_ServerName(client, b, nb, size) == 0 && strcmp(na, nb) == 0;
          EXPECT_EQ(vx_SameServer(client, a, b, size), same)
              << a << " " << b << " in " << size << (client != nullptr ? " (plant)" : "");
        }
      }
    }
  }
  IP_TaskDestroy(plant);
}

TEST(VxFormatTest, SetTransmitFormatKeepsTheLowThreeBits) {
  vx_ResetFormat();
  // 14 is binary 1110, and its low three bits give 110, which is 6. Each call returns the format
  // it replaces: -1 after the reset, then 6.
  EXPECT_EQ(VX_SetTransmitFormat(14), -1);
  EXPECT_EQ(DefaultFormat, 6);
  EXPECT_EQ(VX_SetTransmitFormat(1), 6);
  EXPECT_EQ(DefaultFormat, 1);
}

class VxParseTest : public VxNode {};

TEST_F(VxParseTest, PointsGoToTheServerOfTheirDomain) {
  StartServer("plant");
  StartServer("abcdefghijk");
  StartServer("default");
  Register();
  char a[] = "plant:T1", b[] = "abcdefghijklmno:X", c[] = "T1";
  for (char *name : {a, b, c}) {
    PT_Point p = NamedPoint(name);
    EXPECT_EQ(VX_CreatePoint(me_, &p, msg_), 0) << name;
  }
  EXPECT_EQ(Log("plant"), std::vector<std::string>{"0 (create plant:T1)"});
  EXPECT_EQ(Log("abcdefghijk"), std::vector<std::string>{"0 (create abcdefghijklmno:X)"});
  EXPECT_EQ(Log("default"), std::vector<std::string>{"0 (create T1)"});
}

TEST_F(VxParseTest, PointsOfADomainShareOneServerRecord) {
  StartServer("plant");
  Register();
  char a[] = "plant:A", b[] = "plant:B";
  PT_Point pa{}, pb{};
  pa.name = a;
  pb.name = b;
  ASSERT_EQ(VX_CreatePoint(me_, &pa, msg_), 0);
  ASSERT_NE(pa.server, nullptr);
  EXPECT_EQ(IP_TaskFindName("/vx/plant"), pa.server);
  // Without the name server the second point still finds its server: in the task table.
  zorvek_.Stop();
  ASSERT_EQ(VX_CreatePoint(me_, &pb, msg_), 0);
  EXPECT_EQ(pb.server, pa.server);
}

TEST_F(VxParseTest, UnregisteredServerLeavesAPlaceholderUntilItAppears) {
  Register();
  char name[] = "late:X";
  PT_Point p = NamedPoint(name);
  // With no such server on the name server the lookup returns 1, yet it still sets p.server, to a
  // task table entry whose pid is 0. Callers cannot take a non-null server as a sign that one is
  // running.
  EXPECT_EQ(VX_FindPointAddress(me_, &p), 1);
  ASSERT_NE(p.server, nullptr);
  EXPECT_EQ(IP_TaskFindName("/vx/late"), p.server);
  EXPECT_EQ(p.server->pid, 0);

  // A second unregistered domain gets a placeholder of its own, found again by its name.
  char other[] = "later:Y", again[] = "later:Z";
  PT_Point q{}, r{};
  q.name = other;
  r.name = again;
  EXPECT_EQ(VX_FindPointAddress(me_, &q), 1);
  EXPECT_NE(q.server, p.server);
  // This lookup returns 0 although no server runs for the domain: the entry made for q is found by
  // name, and that counts as success.
  EXPECT_EQ(VX_FindPointAddress(me_, &r), 0);
  EXPECT_EQ(r.server, q.server);

  StartServer("late");
  vx_ResetFormat();
  EXPECT_EQ(VX_CreatePoint(me_, &p, msg_), 0);  // fails, reattaches, negotiates, sends again
  EXPECT_NE(p.server->pid, 0);
  EXPECT_EQ(Log("late"), (std::vector<std::string>{"0 (format 2)", "0 (create late:X)"}));
  EXPECT_EQ(DefaultFormat, 2);
  StartServer("later");
  // DefaultFormat is already 2 here, and the offer is made all the same: a format agreed with one
  // server is not taken as agreed with another.
  EXPECT_EQ(VX_CreatePoint(me_, &q, msg_), 0);
  EXPECT_EQ(Log("later"), (std::vector<std::string>{"0 (format 2)", "0 (create later:Y)"}));
}

TEST_F(VxParseTest, RefusedFormatFallsBackToText) {
  Register();
  char name[] = "late:X";
  PT_Point p = NamedPoint(name);
  // The lookup before the server starts leaves p with a pid-0 entry. That makes the create go
  // through reattaching, the step that offers a format; a create to a server found at once logs no
  // offer.
  EXPECT_EQ(VX_FindPointAddress(me_, &p), 1);
  // The server takes formats 1 and 4 only, so the offer of 2 comes back with status 1 and the
  // process settles on format 1 before sending the create.
  StartServer("late", {"--formats", "1,4"});
  vx_ResetFormat();
  EXPECT_EQ(VX_CreatePoint(me_, &p, msg_), 0);
  EXPECT_EQ(Log("late"), (std::vector<std::string>{"1 (format 2)", "0 (create late:X)"}));
  EXPECT_EQ(DefaultFormat, 1);
}

TEST_F(VxParseTest, RegisterOfAMissingPointCreatesItAndReportsChanges) {
  StartServer("plant");
  Register();
  char name[] = "plant:N";
  PT_Point p = NamedPoint(name);
  // Registering takes three commands when the point is missing: a report refused with 9, a create,
  // and the report again, whose reply fills p.
  ASSERT_EQ(VX_RegisterPoint(me_, &p, msg_), 0);
  EXPECT_EQ(Log("plant"), (std::vector<std::string>{"9 (report plant:N)", "0 (create plant:N)",
                                                    "0 (report plant:N)"}));
  EXPECT_EQ(p.type, PT_REAL);
  EXPECT_NE(p.seconds, 0u);
  EXPECT_STREQ(p.name, "plant:N");  // the record keeps its own name

  PT_Point w = RealPoint(name, 2.5);
  ASSERT_EQ(VX_WriteExistingPoint(me_, &w, msg_), 0);
  Records records;
  ASSERT_TRUE(NextReport(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "plant:N");
  EXPECT_EQ(records[0].second.value.real, 2.5);

  // The ...Existing variant does not create.
  char missing[] = "plant:M";
  PT_Point m = NamedPoint(missing);
  EXPECT_EQ(VX_RegisterExistingPoint(me_, &m, msg_), 9);
  EXPECT_EQ(VX_UnregisterPoint(me_, &p, msg_), 0);
}

TEST_F(VxParseTest, ManyPointsAreSubscribedInBatchesPerDomain) {
  StartServer("plant");
  StartServer("line");
  Register();
  char a[] = "plant:A", b[] = "plant:B", c[] = "line:C", d[] = "plant:D";
  PT_Point written = RealPoint(b, 4.5, 2000, 7);
  ASSERT_EQ(VX_WritePoint(me_, &written, msg_), 0);
  // The write above logs lines of its own. Their count is kept so that they can be cut off and the
  // comparison sees only what the registration sent.
  const size_t writes = Log("plant").size();
  PT_Point points[] = {NamedPoint(a), NamedPoint(b), NamedPoint(c), NamedPoint(d)};
  int statuses[4] = {-1, -1, -1, -1};
  // Batches follow runs in the array, not the set of domains: A and B share one, C interrupts the
  // run, and D needs a second batch to plant.
  ASSERT_EQ(VX_RegisterPoints(me_, points, 4, msg_, statuses), 0);
  for (int s : statuses) EXPECT_EQ(s, 0);
  // Consecutive points of one domain travel together; the missing ones are made.
  std::vector<std::string> plant = Log("plant");
  plant.erase(plant.begin(), plant.begin() + static_cast<long>(writes));
  EXPECT_EQ(plant, (std::vector<std::string>{"0 (report_list plant:A plant:B)",
                                             "0 (report_list plant:D)"}));
  EXPECT_EQ(Log("line"), std::vector<std::string>{"0 (report_list line:C)"});
  // Each record fills its point, which keeps its own name.
  EXPECT_STREQ(points[1].name, "plant:B");
  EXPECT_EQ(points[1].type, PT_REAL);
  EXPECT_EQ(points[1].value.real, 4.5);
  EXPECT_EQ(points[1].seconds, 2000u);
  EXPECT_NE(points[0].seconds, 0u);
  // The subscriptions hold: a change is reported.
  PT_Point w = RealPoint(d, 1.25);
  ASSERT_EQ(VX_WriteExistingPoint(me_, &w, msg_), 0);
  Records records;
  ASSERT_TRUE(NextReport(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "plant:D");
}

TEST_F(VxParseTest, AServerWithoutReportListGetsOneReportPerPoint) {
  Register();
  char a[] = "old:A", b[] = "old:B";
  PT_Point record = RealPoint(a, 3.5);
  char text[256];
  ASSERT_GT(PT_FormatPoint("report", 0, &record, text, sizeof text, PT_FORMAT_TEXT), 0);
  record.name = b;
  char text_b[256];
  ASSERT_GT(PT_FormatPoint("report", 0, &record, text_b, sizeof text_b, PT_FORMAT_TEXT), 0);
  // The script answers the list command with 13, then gives one record to each of the two single
  // reports. The client takes 13 as a sign to fall back, and the caller's statuses end as 0, not
  // 13.
  StartScripted("old", {"13", std::string("0:") + text, std::string("0:") + text_b});
  PT_Point points[] = {NamedPoint(a), NamedPoint(b)};
  int statuses[2] = {-1, -1};
  ASSERT_EQ(VX_RegisterPoints(me_, points, 2, msg_, statuses), 0);
  EXPECT_EQ(Log("old"), (std::vector<std::string>{"13 (report_list old:A old:B)",
                                                  "0 (report old:A)", "0 (report old:B)"}));
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(points[0].value.real, 3.5);
  EXPECT_EQ(points[1].value.real, 3.5);
}

TEST_F(VxParseTest, ReportAllWithAndWithoutADomain) {
  StartServer("plant");
  StartServer("default");
  Register();
  EXPECT_EQ(VX_RegisterAllPoints(me_, "plant", 5, msg_), 0);
  // A null domain reaches the default server here and sends 0 as the last word, where a named
  // domain sends 1.
  EXPECT_EQ(VX_RegisterAllPoints(me_, nullptr, 5, msg_), 0);
  EXPECT_EQ(Log("plant"), std::vector<std::string>{"0 (report_all 5 1)"});
  EXPECT_EQ(Log("default"), std::vector<std::string>{"0 (report_all 5 0)"});
  char name[] = "plant:NEW";
  PT_Point p = NamedPoint(name);
  // The point did not exist when report_all was sent, so the subscription also covers points
  // created later.
  ASSERT_EQ(VX_CreatePoint(me_, &p, msg_), 0);
  Records records;
  ASSERT_TRUE(NextReport(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "plant:NEW");
}

TEST_F(VxParseTest, ReportOfTwoRecordsDecodesInOrder) {
  StartServer("plant");
  Register();
  char a[] = "plant:A", b[] = "plant:B";
  PT_Point points[] = {RealPoint(a, 1), RealPoint(b, 2)};
  for (PT_Point &p : points) ASSERT_EQ(VX_RegisterPoint(me_, &p, msg_), 0);
  // Registration fills the records from the server's replies, so values and stamps are set again
  // before the batch write.
  points[0] = RealPoint(a, 1);
  points[1] = RealPoint(b, 2);
  ASSERT_EQ(VX_WriteExistingPoints(me_, points, 2, msg_), 0);
  Records records;
  ASSERT_TRUE(NextReport(&records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, "plant:A");
  EXPECT_EQ(records[0].second.value.real, 1);
  EXPECT_EQ(records[1].first, "plant:B");
  EXPECT_EQ(records[1].second.value.real, 2);
}

TEST_F(VxParseTest, RecoveryIsBounded) {
  StartServer("plant");
  Register();
  char name[] = "plant:A";
  PT_Point p = NamedPoint(name);
  ASSERT_EQ(VX_CreatePoint(me_, &p, msg_), 0);
  // The server has gone and nobody took its name: one reattach, which fails.
  StopServer("plant");
  EXPECT_EQ(VX_ReadExistingPoint(me_, &p, msg_), -1);

  // A name whose task never answers: the reattach finds it again, the negotiation's send fails
  // without recovering in turn, and so does the repeated send.
  ASSERT_EQ(IP_ZorvekAdd("/vx/ghost", "ghost", "", 0, getpid(), 999), 0);
  char ghost[] = "ghost:X";
  PT_Point g = NamedPoint(ghost);
  EXPECT_EQ(VX_ReadExistingPoint(me_, &g, msg_), -1);
}

TEST_F(VxParseTest, BadNamesAreRefusedAndNothingIsSent) {
  StartServer("plant");
  Register();
  // A space would split the name into two words of a text command, and an empty name would vanish
  // from it, moving the later fields forward.
  char empty[] = "", spaced[] = "plant:T1 9";
  for (char *name : {empty, spaced}) {
    PT_Point p = RealPoint(name, 1);
    EXPECT_EQ(VX_RegisterPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_RegisterExistingPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_UnregisterPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_ReadPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_ReadExistingPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_CreatePoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_WritePoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_WriteExistingPoint(me_, &p, msg_), 1);
    EXPECT_EQ(VX_WriteExistingPoints(me_, &p, 1, msg_), 1);
    EXPECT_EQ(VX_AppendString(me_, &p, "x", msg_), 1);
    EXPECT_EQ(VX_PointAdd(me_, &p, 1, msg_), 1);
    EXPECT_EQ(VX_SetLock(me_, &p, msg_), 1);
    EXPECT_EQ(VX_SetSecurity(me_, &p, msg_), 1);
  }
  // The log would also show a format offer or a create, so for the spaced name the refusal comes
  // before any exchange with the server.
  EXPECT_TRUE(Log("plant").empty());
}

TEST_F(VxParseTest, ClientWithoutADomainUsesDefault) {
  StartServer("default");
  Register();
  ME_Free(me_->domain);
  // The pointer is cleared after the free so that nothing later uses or frees the old string.
  me_->domain = nullptr;
  char name[] = "T1";
  vx_ResetFormat();
  PT_Point w = RealPoint(name, 3);
  EXPECT_EQ(VX_WritePoint(me_, &w, msg_), 0);  // negotiates with the default domain too
  EXPECT_EQ(Log("default"), (std::vector<std::string>{"0 (format 2)", "9 write/bp T1",
                                                      "0 (create T1)", "0 write/bp T1"}));
}

}  // namespace
