// Reads, writes and commands against the real name server, queue server and point servers.
#include "pointclient/vx_user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pointclient/vx_private.h"
#include "points/pt_parse.h"
#include "tests/pointclient/vx_node.h"

namespace {

using Lines = std::vector<std::string>;
using Records = std::vector<std::pair<std::string, PT_Point>>;

// Helpers for creating points, reading them back and listing the write batches a server accepted.
// The assertion in Create ends that helper alone, so the test goes on after a failed create.
class VxUserTest : public VxNode {
 protected:
  void Create(const char *name) {
    std::string copy = name;
    PT_Point p{};
    p.name = copy.data();
    ASSERT_EQ(VX_CreatePoint(me_, &p, msg_), 0) << name;
  }
  // The record is returned by value with its pointers: name stays the caller's buffer, and a
  // string value must be freed by the caller with PT_ClearPoint.
  PT_Point Read(char *name) {
    PT_Point p = NamedPoint(name);
    EXPECT_EQ(VX_ReadExistingPoint(me_, &p, msg_), 0) << name;
    return p;
  }
  // The names of the records of every batch that reached `domain`, one entry per batch.
  std::vector<std::string> Batches(const std::string &domain) {
    std::vector<std::string> out;
    for (const std::string &line : Log(domain)) {
      // Starting the search at 2 passes the space after the status and finds the one after the
      // command word: "0 write/bp plant:A plant:B" becomes "plant:A plant:B". Lines with another
      // status are skipped, so refused batches do not count.
      if (line.rfind("0 write/", 0) == 0) out.push_back(line.substr(line.find(' ', 2) + 1));
    }
    return out;
  }
};

TEST_F(VxUserTest, FirstWriteNegotiatesAndAMissingPointIsCreated) {
  StartServer("default");
  Register();
  char name[] = "T1";
  PT_Point p = RealPoint(name, 1.5);
  ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0);
  p.value.real = 2.5;
  ASSERT_EQ(VX_WritePoint(me_, &p, msg_), 0);
  // The first write needs four commands: offer, refused write, create and write again. The second
  // needs one, as the agreed format and the point are both there.
  EXPECT_EQ(Log("default"), (Lines{"0 (format 2)", "9 write/bp T1", "0 (create T1)",
                                   "0 write/bp T1", "0 write/bp T1"}));
  const PT_Point r = Read(name);
  EXPECT_EQ(r.value.real, 2.5);
  // The stored time is the one in the written record, not the moment the server took it.
  EXPECT_EQ(r.seconds, 1000u);
  EXPECT_EQ(r.nanoseconds, 5u);
}

TEST_F(VxUserTest, ReadsOfAMissingPoint) {
  StartServer("plant");
  Register();
  char name[] = "plant:X";
  PT_Point p = NamedPoint(name);
  EXPECT_EQ(VX_ReadExistingPoint(me_, &p, msg_), 9);
  EXPECT_EQ(Log("plant"), Lines{"9 (read plant:X)"});
  EXPECT_EQ(VX_ReadPoint(me_, &p, msg_), 0);
  // The log adds up over the test, so its first line is still the one from VX_ReadExistingPoint,
  // which stopped at 9. VX_ReadPoint then reads, creates and reads again.
  EXPECT_EQ(Log("plant"), (Lines{"9 (read plant:X)", "9 (read plant:X)", "0 (create plant:X)",
                                 "0 (read plant:X)"}));
  EXPECT_EQ(VX_CreatePoint(me_, &p, msg_), 20);
}

// Another client creates the point between the command that finds it missing and the create:
// the create answers "Point exists", and the command goes on as after its own create.
TEST_F(VxUserTest, APointMadeByAnotherClientMeanwhileIsUsed) {
  Register();
  struct Case {
    const char *domain;
    int (*op)(IP_Task *, PT_Point *, IP_Msg *);
    bool negotiates;      // a write offers a format first: refused, so that it travels as text
    const char *command;  // as logged, before the point's name
  } cases[] = {
      {"reg", VX_RegisterPoint, false, "(report"},
      {"rd", VX_ReadPoint, false, "(read"},
      {"wr", VX_WritePoint, true, "(write"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain);
    std::string name = std::string(c.domain) + ":N";
    PT_Point record = RealPoint(name.data(), 2.5);
    char text[256];
    ASSERT_GT(PT_FormatPoint("point", 0, &record, text, sizeof text, PT_FORMAT_TEXT), 0);
    // Missing, exists, done; a read and a register get the record back.
    std::vector<std::string> answers = {"9", "20", std::string("0:") + (c.negotiates ? "" : text)};
    // With the refused offer in front, the write's script is 1, 9, 20, 0: offer refused, point
    // missing, point exists, written. "0:" with nothing after it sends no data back.
    if (c.negotiates) answers.insert(answers.begin(), "1");
    StartScripted(c.domain, answers);
    // The script counts on an offer as the write's first command, so the format has to be unset
    // before the call.
    vx_ResetFormat();
    PT_Point p = c.negotiates ? RealPoint(name.data(), 2.5) : NamedPoint(name.data());
    const int result = c.op(me_, &p, msg_);
    Lines log = Log(c.domain);
    ASSERT_EQ(result, 0) << testing::PrintToString(log);
    if (c.negotiates) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.front(), "1 (format 2)");
      log.erase(log.begin());
    }
    ASSERT_EQ(log.size(), 3u) << testing::PrintToString(log);
    const std::string command = std::string(c.command) + " " + name;
    EXPECT_EQ(log[0].rfind("9 " + command, 0), 0u) << log[0];
    EXPECT_EQ(log[1], "20 (create " + name + ")");
    EXPECT_EQ(log[2].rfind("0 " + command, 0), 0u) << log[2];
    if (!c.negotiates) {
      EXPECT_EQ(p.type, PT_REAL);
      EXPECT_EQ(p.value.real, 2.5);
    }
  }
  vx_ResetFormat();  // the refused offer left text as this process's format
}

TEST_F(VxUserTest, BatchesAreSplitByDomain) {
  StartServer("plant");
  StartServer("line");
  StartServer("default");
  Register();
  for (const char *n : {"plant:A", "plant:B", "line:K", "M"}) Create(n);
  char a[] = "plant:A", b[] = "plant:B", k[] = "line:K", m[] = "M";
  PT_Point points[] = {RealPoint(a, 1), RealPoint(b, 2), RealPoint(k, 3), RealPoint(m, 4)};
  vx_ResetFormat();
  ASSERT_EQ(VX_WriteExistingPoints(me_, points, 4, msg_), 0);
  EXPECT_EQ(Batches("plant"), std::vector<std::string>{"plant:A plant:B"});
  EXPECT_EQ(Batches("line"), std::vector<std::string>{"line:K"});
  EXPECT_EQ(Batches("default"), std::vector<std::string>{"M"});
  EXPECT_EQ(Log("plant").at(2), "0 (format 2)");  // negotiated before the first batch
  EXPECT_EQ(Read(k).value.real, 3);
}

TEST_F(VxUserTest, BatchesAreSplitAtCapacityLosingNothing) {
  StartServer("plant");
  Register();
  constexpr int kCount = 12;
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i) names.push_back("plant:P" + std::to_string(i));
  for (const std::string &n : names) Create(n.c_str());
  std::vector<PT_Point> points;
  for (int i = 0; i < kCount; ++i) points.push_back(RealPoint(names[i].data(), i * 1.25));
  // Twelve records of at least 50 bytes (2 for the prefix, 40 fixed, 8 for a name such as
  // plant:P0) cannot share 200 bytes. The last argument 0 lets the buffer grow, but the test still
  // expects more than one batch.
  IP_Msg *small = IP_MsgCreate(nullptr, 200, 0);  // three raw records fit
  ASSERT_EQ(VX_WriteExistingPoints(me_, points.data(), kCount, small), 0);
  IP_MsgDestroy(small);
  const std::vector<std::string> batches = Batches("plant");
  EXPECT_GT(batches.size(), 1u);
  std::string all;
  // Joined in log order, the batches must equal the full list of names, so a lost, repeated or
  // reordered record changes the text.
  for (const std::string &b : batches) all += (all.empty() ? "" : " ") + b;
  std::string expected;
  for (const std::string &n : names) expected += (expected.empty() ? "" : " ") + n;
  EXPECT_EQ(all, expected);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(Read(names[i].data()).value.real, i * 1.25);
}

TEST_F(VxUserTest, BatchRecordWithoutAServerIsLeftOutAndTold) {
  StartServer("plant");
  Register();
  for (const char *n : {"plant:A", "plant:B"}) Create(n);
  char a[] = "plant:A", x[] = "nowhere:X", b[] = "plant:B";
  PT_Point points[] = {RealPoint(a, 1), RealPoint(x, 2), RealPoint(b, 3)};
  // The result 1 reports the record that was left out, while the others are still written. The gap
  // also ends the running batch, so A and B arrive separately.
  EXPECT_EQ(VX_WriteExistingPoints(me_, points, 3, msg_), 1);
  EXPECT_EQ(Batches("plant"), (std::vector<std::string>{"plant:A", "plant:B"}));
  EXPECT_EQ(Read(b).value.real, 3);
}

TEST_F(VxUserTest, BatchUsesTheClientsSecurityLevel) {
  StartServer("plant");
  Register();
  Create("plant:A");
  char a[] = "plant:A";
  PT_Point p = NamedPoint(a);
  // user_value is the client's level. At level 3 the client sets the point's security to 3; level
  // 5 may then write, and level 2 gets status 8.
  me_->user_value = 3;
  p.security = 3;
  ASSERT_EQ(VX_SetSecurity(me_, &p, msg_), 0);
  // The records' own security (0) would be refused; the client's level 5 is written.
  me_->user_value = 5;
  PT_Point w = RealPoint(a, 9);
  EXPECT_EQ(VX_WriteExistingPoints(me_, &w, 1, msg_), 0);
  me_->user_value = 2;
  EXPECT_EQ(VX_WriteExistingPoints(me_, &w, 1, msg_), 8);
  EXPECT_EQ(Read(a).value.real, 9);
}

TEST_F(VxUserTest, RecordsThatCannotBeWrittenAreLeftOutOrRefused) {
  StartServer("plant");
  Register();
  for (const char *n : {"plant:A", "plant:S", "plant:B"}) Create(n);
  char a[] = "plant:A", s[] = "plant:S", b[] = "plant:B";
  const std::string big(500, 'x');
  PT_Point text{};
  text.type = PT_STRING;
  text.name = s;
  // The value borrows big's buffer, so big must outlive the record, and text must not be given to
  // PT_ClearPoint, which would free memory the record does not own.
  text.value.str = const_cast<char *>(big.c_str());
  PT_Point points[] = {RealPoint(a, 1), text, RealPoint(b, 2)};
  IP_Msg *fixed = IP_MsgCreate(nullptr, 200, 1);
  EXPECT_EQ(VX_WriteExistingPoints(me_, points, 3, fixed), 1);
  EXPECT_EQ(Batches("plant"), (std::vector<std::string>{"plant:A", "plant:B"}));
  // A single write that does not fit a buffer that cannot grow sends nothing.
  const size_t before = Log("plant").size();
  EXPECT_EQ(VX_WriteExistingPoint(me_, &text, fixed), 1);
  EXPECT_EQ(VX_AppendString(me_, &text, big.c_str(), fixed), 1);
  EXPECT_EQ(Log("plant").size(), before);
  IP_MsgDestroy(fixed);
  // A buffer that can grow takes them.
  IP_Msg *growing = IP_MsgCreate(nullptr, 64, 0);
  EXPECT_EQ(VX_WriteExistingPoint(me_, &text, growing), 0);
  EXPECT_EQ(VX_AppendString(me_, &text, big.c_str(), growing), 0);
  IP_MsgDestroy(growing);
  PT_Point r = Read(s);
  EXPECT_EQ(std::string(r.value.str), big + big);
  PT_ClearPoint(&r);
}

TEST_F(VxUserTest, CommandTexts) {
  StartServer("default");
  Register();
  Create("T1");
  char name[] = "T1";
  PT_Point p = RealPoint(name, 8);
  ASSERT_EQ(VX_WriteExistingPoint(me_, &p, msg_), 0);
  // The commands act on the stored value in turn: 8 / 4 = 2, 2 + 0.5 = 2.5, 2.5 * -2 = -5. Each
  // one carries the operand and p's stamp, 1000 and 5.
  EXPECT_EQ(VX_PointDivide(me_, &p, 4, msg_), 0);
  EXPECT_EQ(VX_PointAdd(me_, &p, 0.5, msg_), 0);
  EXPECT_EQ(VX_PointMultiply(me_, &p, -2, msg_), 0);
  EXPECT_EQ(Read(name).value.real, -5);
  me_->user_value = 3;
  p.locked = 1;
  EXPECT_EQ(VX_SetLock(me_, &p, msg_), 0);
  // A locked point refuses the add with 7; a level below the point's security is refused with 8
  // further down.
  EXPECT_EQ(VX_PointAdd(me_, &p, 1, msg_), 7);
  p.locked = 0;
  EXPECT_EQ(VX_SetLock(me_, &p, msg_), 0);
  p.security = 2;
  EXPECT_EQ(VX_SetSecurity(me_, &p, msg_), 0);
  me_->user_value = 1;
  EXPECT_EQ(VX_WriteExistingPoint(me_, &p, msg_), 8);
  const Lines log = Log("default");
  const Lines expected = {"0 (div T1 4 1000 5)", "0 (add T1 0.5 1000 5)", "0 (mult T1 -2 1000 5)",
                          "0 (read T1)",         "0 (lock T1 3 1)",       "7 (add T1 1 1000 5)",
                          "0 (lock T1 3 0)",     "0 (secure T1 3 2)",     "8 write/bp T1"};
  ASSERT_GE(log.size(), expected.size());
  // Only the end of the log is compared, because the create and the first write come before it.
  EXPECT_EQ(Lines(log.end() - static_cast<long>(expected.size()), log.end()), expected);
}

TEST_F(VxUserTest, BacklogOfAFullQueueReachesTheSubscriber) {
  StartServer("plant");
  Register(nullptr, 4);  // room for four reports
  char name[] = "plant:A";
  PT_Point p = NamedPoint(name);
  ASSERT_EQ(VX_RegisterPoint(me_, &p, msg_), 0);
  constexpr int kWrites = 40;
  // Nothing is read from the queue during the loop, so 40 changes meet a queue with room for four.
  // The backlog must then arrive in order, without dropped or merged values.
  for (int i = 1; i <= kWrites; ++i) {
    PT_Point w = RealPoint(name, i);
    ASSERT_EQ(VX_WriteExistingPoint(me_, &w, msg_), 0);
  }
  std::vector<double> values;
  Records records;
  // The loop ends at 40 values or when no further report comes, so a loss shows up as a shorter
  // list in the comparison.
  while (static_cast<int>(values.size()) < kWrites && NextReport(&records)) {
    for (auto &[n, r] : records) values.push_back(r.value.real);
  }
  std::vector<double> expected;
  for (int i = 1; i <= kWrites; ++i) expected.push_back(i);
  EXPECT_EQ(values, expected);
}

TEST_F(VxUserTest, RestartFromTheStateFileKeepsSubscriptions) {
  const std::vector<std::string> args = {"--state", dir_ + "/plant.state"};
  StartServer("plant", args);
  Register();
  char name[] = "plant:A";
  PT_Point p = NamedPoint(name);
  ASSERT_EQ(VX_RegisterPoint(me_, &p, msg_), 0);
  PT_Point w = RealPoint(name, 4);
  ASSERT_EQ(VX_WriteExistingPoint(me_, &w, msg_), 0);
  Records records;
  // This report is taken out before the restart; left in the queue, it would be mistaken for the
  // one that has to come after it.
  ASSERT_TRUE(NextReport(&records));
  StopServer("plant");

  StartServer("plant", args);
  EXPECT_EQ(Read(name).value.real, 4);  // the point came back
  w.value.real = 5;
  ASSERT_EQ(VX_WriteExistingPoint(me_, &w, msg_), 0);
  ASSERT_TRUE(NextReport(&records));  // without subscribing anew
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.value.real, 5);
}

}  // namespace
