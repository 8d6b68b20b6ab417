/*
 * Checks the client side of the name server protocol from the reply text up. Fixed strings first
 * go straight to the reply parser. Then a scripted peer process returns chosen replies in turn and
 * logs each request, so both the parsing and the exact request texts can be compared. The last
 * group runs against the real servers, where registration, lookup, reattach and removal act on
 * state the server keeps. Task records collected by the fixture live until its teardown, and errno
 * is preset before many calls to show whether the call set it.
 */
#include "ipc/ip_zorvek.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/ip_conn.h"
#include "ipc/ip_task.h"
#include "tests/ipc/node_fixture.h"
#include "util/ut_lisp.h"

namespace {

class ZorvekTest : public ql_test::NodeTest {
 protected:
  // Task records go first, while the servers of the node may still run, and the base class
  // teardown comes last. The record made by IP_ZorvekInit is reached through IPTaskMyself, which
  // is why tests do not put it into made_; the pointer is cleared so that the next test starts
  // without one.
  void TearDown() override {
    for (IP_Task *t : made_) IP_TaskDestroy(t);
    if (IPTaskMyself != nullptr) IP_TaskDestroy(IPTaskMyself);
    IPTaskMyself = nullptr;
    NodeTest::TearDown();
  }
  // A scripted name server that answers with `replies` in turn and logs every request.
  void StartFake(const std::vector<std::string> &replies) {
    log_ = root_ + "/requests";
    std::vector<std::string> args = {"fakezorvek", log_};
    args.insert(args.end(), replies.begin(), replies.end());
    ql_test::Child c = Start(PeerPath(), args);
    // The peer prints this line after it has attached /dev/zorvek. Without the wait the first
    // request could come before there is anything to connect to.
    std::string said = ql_test::ReadUntil(c.err, "fakezorvek: ready");
    ASSERT_NE(said.find("ready"), std::string::npos) << said;
  }
  // The peer appends and closes the log before it answers a write, so a request is in here as soon
  // as the call that sent it has returned. If nothing was ever sent there is no log file and the
  // result is empty.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The record belongs to made_ and is destroyed in TearDown; a test must not destroy it itself.
  IP_Task *Fresh() {
    made_.push_back(IP_TaskNew());
    return made_.back();
  }
  std::string Pid() const { return std::to_string(getpid()); }

  std::string log_;
  std::vector<IP_Task *> made_;
};

// ---- Reply forms ----

TEST(IpZorvekReply, TaskDescriptionsAndOtherReplies) {
  // A task description has exactly seven fields; six or eight are refused. Numbers are read in C
  // notation, so 0x1f gives pid 31 and 010 gives chid 8. An error of 77 is the value preset below
  // and means that errno was left alone.
  struct Case {
    const char *reply;
    int result, error;
    int32_t pid, chid;
  } cases[] = {
      {"(\"t\" \"d\" \"q\" \"nodeb\" 0 0x1f 010)", 0, 0, 31, 8},
      {"(\"t\" \"d\" \"q\" \"nodeb\" 0 4711 2)\n", 0, 0, 4711, 2},
      {"(error 3)", -1, 3, 0, 0},
      {"(error)", -1, 77, 0, 0},
      {"(\"t\" \"d\" \"q\" \"n\" 0 1)", -1, 77, 0, 0},
      {"(\"t\" \"d\" \"q\" \"n\" 0 1 2 3)", -1, 77, 0, 0},
      {"", -1, 77, 0, 0},
  };
  for (const Case &c : cases) {
    // The parser takes a writable char pointer, so each literal is copied first.
    std::string text = c.reply;
    IP_Task task;
    IP_TaskZero(&task);
    errno = 77;
    EXPECT_EQ(IP_ZorvekTaskFromReply(text.data(), &task), c.result) << c.reply;
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error) << c.reply;
    }
    // Checked for refused replies too: a description with a wrong number of fields must not leave
    // a pid or chid behind.
    EXPECT_EQ(task.pid, c.pid);
    EXPECT_EQ(task.chid, c.chid);
    if (c.result == 0) {
      EXPECT_STREQ(task.name, "t");
      EXPECT_STREQ(task.node_name, "nodeb");
      EXPECT_EQ(task.nd, 0);
    }
    IP_TaskFreeTexts(&task);
  }
}

// ---- Reply forms, against a scripted name server ----

TEST_F(ZorvekTest, LookupReplyForms) {
  // One reply is used up by each lookup below, so the order of the calls must match this list.
  StartFake({"(error 3)", "(error)", "(\"a\" \"b\" \"c\" \"d\" 0 12)", "(error 0)",
             "(\"/vx/default\" \"default\" \"q/vx\" \"nodeb\" 0 0x1f 010)"});
  errno = 0;
  EXPECT_EQ(IP_ZorvekLookup("x", Fresh()), -1);
  EXPECT_EQ(errno, 3);
  errno = 77;
  EXPECT_EQ(IP_ZorvekLookup("x", Fresh()), -1);
  EXPECT_EQ(errno, 77);  // (error) leaves errno as it was
  errno = 77;
  EXPECT_EQ(IP_ZorvekLookup("x", Fresh()), -1);  // six fields
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(IP_ZorvekLookup("x", Fresh()), -1);  // (error 0)
  EXPECT_EQ(errno, 77);
  IP_Task *t = Fresh();
  ASSERT_EQ(IP_ZorvekLookup("/vx/default", t), 0);
  EXPECT_STREQ(t->name, "/vx/default");
  EXPECT_STREQ(t->domain, "default");
  EXPECT_STREQ(t->qname, "q/vx");
  EXPECT_STREQ(t->node_name, "nodeb");
  EXPECT_EQ(t->nd, 0);  // node naming unavailable for other nodes: this node
  EXPECT_EQ(t->pid, 31);
  EXPECT_EQ(t->chid, 8);
  // A lookup only fills in the record; neither a connection nor a queue is open yet.
  EXPECT_EQ(t->coid, -1);
  EXPECT_EQ(t->queue, -1);
  std::vector<std::string> sent = Requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], "(find \"x\")");
  EXPECT_EQ(sent[4], "(find \"/vx/default\")");
}

TEST_F(ZorvekTest, LookupWithoutRecordOnlyAsks) {
  StartFake({"(error 3)"});
  // Without a record the reply is not evaluated, so even (error 3) gives 0. The lookup by id
  // insists on a record instead.
  EXPECT_EQ(IP_ZorvekLookup("anything", nullptr), 0);
  errno = 0;
  EXPECT_EQ(IP_ZorvekLookupId(0, 1, 2, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ZorvekTest, RequestTexts) {
  StartFake({"(ok)"});
  // An add with pid 0 and chid 0 registers the caller, so its own pid and this channel must show
  // up in the first expected request.
  const int chid = IP_GetChannelID();
  ASSERT_GT(chid, 0);
  EXPECT_EQ(IP_ZorvekAdd("quorlog", nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(IP_ZorvekAdd("quorlog", "plant", "sc/wait4711", 0, 4711, 2), 0);
  EXPECT_EQ(IP_ZorvekRemove("quorlog"), 0);
  IP_Task *t = Fresh();
  ASSERT_EQ(IP_ZorvekLookupId(0, 4711, 2, t), -1);  // (ok) is no task description
  IP_Task *named = IP_TaskCreate(0, 1, 1, "me", "plant", nullptr, 0, 0);
  made_.push_back(named);
  EXPECT_EQ(IP_ZorvekSetDomain(named, "plant"), 0);  // already so: nothing sent
  EXPECT_EQ(IP_ZorvekSetDomain(named, nullptr), 0);
  EXPECT_STREQ(named->domain, "default");
  std::vector<std::string> sent = Requests();
  // Six calls give five requests, since setting the domain the task already has sends none. A null
  // domain is sent as "default", a null queue name as an empty string.
  const std::vector<std::string> expected = {
      "(add \"quorlog\" \"default\" \"\" \"0\" 0 " + Pid() + " " + std::to_string(chid) + ")",
      "(add \"quorlog\" \"plant\" \"sc/wait4711\" \"0\" 0 4711 2)",
      "(remove \"quorlog\")",
      "(findid 0 4711 2)",
      "(domain \"me\" \"default\")",
  };
  EXPECT_EQ(sent, expected);
}

TEST_F(ZorvekTest, ErrorRepliesFailRequests) {
  // The only reply repeats, so all four requests below are refused with it.
  StartFake({"(error 17)"});
  IP_Task *named = IP_TaskCreate(0, 1, 1, "me", "plant", nullptr, 0, 0);
  made_.push_back(named);
  errno = 0;
  EXPECT_EQ(IP_ZorvekAdd("quorlog", nullptr, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, 17);
  EXPECT_EQ(IP_ZorvekRemove("quorlog"), -1);
  EXPECT_EQ(IP_ZorvekQueryNameCount(), -1);
  EXPECT_EQ(IP_ZorvekSetDomain(named, "other"), -1);
  EXPECT_STREQ(named->domain, "other");  // kept although refused
}

TEST_F(ZorvekTest, CountAndNamesInPages) {
  std::vector<std::string> ten;
  std::string page = "(";
  for (int i = 0; i < 10; i++) page += " n" + std::to_string(i);
  page += ")";
  // The count takes the first reply, the first listing the next four and the second listing the
  // last two.
  StartFake({"(12)", page, page, "(a b c)", "()", page, page});
  EXPECT_EQ(IP_ZorvekQueryNameCount(), 12);
  char *names[100] = {};
  // 10 + 10 + 3 names; the short page does not end the listing, only the empty one does. Each
  // request starts at the number of names received so far, hence "(names 23 32)" after the three.
  EXPECT_EQ(IP_ZorvekQueryNames(names, 100), 23);
  EXPECT_STREQ(names[0], "n0");
  EXPECT_STREQ(names[19], "n9");
  EXPECT_STREQ(names[22], "c");
  // The names are allocated for the caller; entries that were not filled are still null, which
  // free accepts.
  for (char *n : names) free(n);
  char *few[15] = {};
  // Pages are always asked for in tens, so the second one brings ten names for the five places
  // left: index 14 gets n4.
  EXPECT_EQ(IP_ZorvekQueryNames(few, 15), 15);
  EXPECT_STREQ(few[14], "n4");
  for (char *n : few) free(n);
  // With no room nothing is asked, so the log gains no line from this call.
  EXPECT_EQ(IP_ZorvekQueryNames(few, 0), 0);
  std::vector<std::string> sent = Requests();
  const std::vector<std::string> expected = {
      "(count)",       "(names 0 9)", "(names 10 19)", "(names 20 29)",
      "(names 23 32)", "(names 0 9)", "(names 10 19)",
  };
  EXPECT_EQ(sent, expected);
}

TEST_F(ZorvekTest, NamesStopAtErrorReply) {
  StartFake({"(one two)", "(error 22)"});
  char *names[10] = {};
  // An error reply ends the listing but keeps the names already received, so the result is their
  // count and not -1.
  EXPECT_EQ(IP_ZorvekQueryNames(names, 10), 2);
  for (char *n : names) free(n);
}

TEST_F(ZorvekTest, ReplyFillingTheBufferIsCutAndTerminated) {
  StartFake({"<full>"});
  char reply[IP_ZORVEK_BUFFER_SIZE];
  // The peer sends 2000 characters without a terminator. The fill makes a missing terminator show
  // up in strlen. The check needs a buffer of at most 2001 bytes, or the reply would no longer
  // fill it.
  memset(reply, 'z', sizeof reply);
  ASSERT_EQ(IP_ZorvekSend(1, reply, sizeof reply, "(count)"), 0);
  EXPECT_EQ(strlen(reply), sizeof reply - 1);
}

TEST_F(ZorvekTest, TooLongRequestIsNotSent) {
  StartFake({"(ok)"});
  std::string name(2000, 'n');
  errno = 0;
  EXPECT_EQ(IP_ZorvekRemove(name.c_str()), -1);
  EXPECT_EQ(errno, ENOMEM);
  // An empty log shows that the request was given up before sending, not cut to fit.
  EXPECT_TRUE(Requests().empty());
}

// ---- Transport ----

TEST_F(ZorvekTest, NoNameServer) {
  errno = 0;
  EXPECT_EQ(IP_ZorvekConnect(nullptr), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(IP_ZorvekLookup("x", Fresh()), -1);
  // A failed attempt must not leave a half-made record in the global, or later calls would take it
  // for an open connection.
  EXPECT_EQ(ZorvekTask, nullptr);
  EXPECT_EQ(IP_ZorvekQueryZorvek(), nullptr);
  errno = 0;
  EXPECT_EQ(IP_ZorvekSendTask(nullptr, 1, nullptr, 0, "(count)"), -1);
  EXPECT_EQ(errno, ESRCH);
  IP_Task unconnected;
  IP_TaskZero(&unconnected);
  errno = 0;
  EXPECT_EQ(IP_ZorvekSendTask(&unconnected, 1, nullptr, 0, "(count)"), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ZorvekTest, InitFailsWithoutNameServer) {
  // Cleared first so that the check at the end shows that a failed init publishes no record.
  IPTaskMyself = nullptr;
  EXPECT_EQ(IP_ZorvekInit("quorlog", nullptr, "sc/wait1", 0, 0), nullptr);
  EXPECT_EQ(IPTaskMyself, nullptr);
}

TEST_F(ZorvekTest, ConnectPaths) {
  std::string long_node(103, 'n');
  errno = 0;
  EXPECT_EQ(IP_ZorvekConnect(long_node.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(IP_ZorvekConnect("nodeb"), nullptr);  // other nodes are not reachable
  EXPECT_NE(errno, 0);
}

TEST_F(ZorvekTest, CloseNullPrintsAndCloseClearsZorvekTask) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(IP_ZorvekClose(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: No task for IP_ZorvekClose\n");
  StartFake({"(1)"});
  // The first query opens the connection by itself and keeps it in ZorvekTask for later calls.
  EXPECT_EQ(IP_ZorvekQueryNameCount(), 1);
  ASSERT_NE(ZorvekTask, nullptr);
  EXPECT_EQ(IP_ZorvekQueryZorvek(), ZorvekTask);
  EXPECT_STREQ(ZorvekTask->name, "zorvek");
  EXPECT_STREQ(ZorvekTask->qname, "zorvek");
  EXPECT_GE(ZorvekTask->coid, 0);
  EXPECT_EQ(IP_ZorvekClose(ZorvekTask), 0);
  EXPECT_EQ(ZorvekTask, nullptr);
  EXPECT_EQ(IP_ZorvekQueryNameCount(), 1);  // opens again
}

TEST_F(ZorvekTest, PackTaskInfoRoundTrip) {
  char host[128];
  // Node 0 is packed under this host's name, while node 5 further down becomes "unknown".
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  char text[256];
  ASSERT_EQ(
      IP_ZorvekPackTaskInfo(text, sizeof text, nullptr, "quorlog", nullptr, nullptr, 0, 4711, 2),
      0);
  EXPECT_EQ(std::string(text),
            "(\"quorlog\" \"default\" \"\" \"" + std::string(host) + "\" 0 4711 2)\n");
  ASSERT_EQ(IP_ZorvekPackTaskInfo(text, sizeof text, "found", "a b", "d", "q", 5, 1, 1), 0);
  EXPECT_EQ(std::string(text), "(found \"a b\" \"d\" \"q\" \"unknown\" 5 1 1)\n");
  int count = 0;
  char *fields[8];
  // Eight fields are the leading word and the seven of the description; the quoted blank in "a b"
  // must not split a field.
  UT_LispParse(text, 8, &count, fields);
  ASSERT_EQ(count, 8);
  EXPECT_STREQ(fields[1], "a b");
  errno = 0;
  // A text that does not fit is refused as a whole.
  EXPECT_EQ(IP_ZorvekPackTaskInfo(text, 10, nullptr, "quorlog", nullptr, nullptr, 0, 1, 1), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// ---- Against the real name server ----

TEST_F(ZorvekTest, RegistrationLookupsAndReattach) {
  StartServers();
  IP_Task *me = IP_ZorvekInit("tester", nullptr, "q/tester", 0, 0);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(IPTaskMyself, me);
  EXPECT_EQ(me->pid, getpid());
  EXPECT_EQ(me->chid, IP_GetChannelID());
  // The queue size of 0 given to the init selects the default.
  EXPECT_EQ(me->queue_size, IP_TASK_DEFAULT_QUEUE_SIZE);
  EXPECT_GE(me->queue, 0);
  EXPECT_EQ(IP_ZorvekInform(me), 0);

  IP_Task *found = IP_ZorvekLookupName("tester");
  ASSERT_NE(found, nullptr);
  made_.push_back(found);
  EXPECT_EQ(found->pid, getpid());
  EXPECT_EQ(found->chid, me->chid);
  EXPECT_STREQ(found->domain, "default");
  EXPECT_STREQ(found->qname, "q/tester");
  EXPECT_EQ(found->nd, 0);
  ASSERT_NE(found->node_name, nullptr);

  IP_Task *by_id = Fresh();
  ASSERT_EQ(IP_ZorvekLookupId(0, getpid(), me->chid, by_id), 0);
  EXPECT_STREQ(by_id->name, "tester");

  // Still one name, although IP_ZorvekInform was called after the init.
  EXPECT_EQ(IP_ZorvekQueryNameCount(), 1);
  char *names[4] = {};
  EXPECT_EQ(IP_ZorvekQueryNames(names, 4), 1);
  EXPECT_STREQ(names[0], "tester");
  free(names[0]);

  // Reattach keeps the record's identity and fills it again.
  found->coid = 12345;
  IP_Task *before = found;
  ASSERT_EQ(IP_ZorvekReattach(found), 0);
  EXPECT_EQ(found, before);
  // The made-up connection number must be gone: a reattached record starts unconnected, and a
  // later send connects anew.
  EXPECT_EQ(found->coid, -1);
  EXPECT_STREQ(found->name, "tester");
  EXPECT_EQ(found->pid, getpid());

  EXPECT_EQ(IP_ZorvekSetDomain(me, "plant"), 0);
  IP_Task *again = Fresh();
  // Asks the server through a new record, since the local one would show the new domain even if
  // the server had refused it.
  ASSERT_EQ(IP_ZorvekLookup("tester", again), 0);
  EXPECT_STREQ(again->domain, "plant");

  // A name that went away: the reattach fails and leaves only the name.
  errno = 0;
  EXPECT_EQ(IP_ZorvekLookup("nobody", Fresh()), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(IP_ZorvekRemove("tester"), 0);
  EXPECT_EQ(IP_ZorvekReattach(found), -1);
  EXPECT_STREQ(found->name, "tester");
  EXPECT_EQ(found->domain, nullptr);
  EXPECT_EQ(found->pid, 0);
  EXPECT_EQ(IP_ZorvekLookupName("tester"), nullptr);
}

TEST_F(ZorvekTest, AddForAnotherProcessIsRefused) {
  // The real server checks who is asking: pid 1 is not this process. The scripted one above
  // accepts any pid.
  StartServer("zorvek");
  errno = 0;
  EXPECT_EQ(IP_ZorvekAdd("impostor", nullptr, nullptr, 0, 1, 1), -1);
  EXPECT_NE(errno, 0);
}

TEST_F(ZorvekTest, InitWithoutQueueServerStillRegisters) {
  // Only the name server runs. A missing queue server costs the task its queue and the
  // IP_TASK_ASYNC flag, but the init still succeeds, whereas a missing name server makes it fail.
  StartServer("zorvek");
  IP_Task *me = IP_ZorvekInit("tester", nullptr, "q/tester", 0, 0);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->queue, -1);
  EXPECT_EQ(me->async_flags & IP_TASK_ASYNC, 0);
}

TEST_F(ZorvekTest, PeerFoundByName) {
  StartServers();
  ql_test::Child peer = Start(PeerPath(), {"serve", "peer1"});
  ASSERT_NE(ql_test::ReadUntil(peer.err, "peer: ready").find("ready"), std::string::npos);
  IP_Task *found = IP_ZorvekLookupName("peer1");
  ASSERT_NE(found, nullptr);
  made_.push_back(found);
  EXPECT_EQ(found->pid, peer.pid);
  EXPECT_STREQ(found->qname, "q/peer1");
  // When the peer ends its name goes.
  Stop(peer);
  // The name may outlive the process for a moment, so the lookup is repeated until it fails or the
  // deadline passes. Each lookup that still succeeds returns a new record, which is destroyed
  // before the next try.
  const auto end = std::chrono::steady_clock::now() + ql_test::kDeadline;
  IP_Task *gone = nullptr;
  while ((gone = IP_ZorvekLookupName("peer1")) != nullptr &&
         std::chrono::steady_clock::now() < end) {
    IP_TaskDestroy(gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gone, nullptr);
}

}  // namespace
