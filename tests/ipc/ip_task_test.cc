/*
 * Checks the life of a task record from zeroing and filling through copying and renaming to
 * destruction, where the record holds its own copies of its texts. Some tests run the calls with
 * the heap exhausted and expect null or -1 with ENOMEM and no half-made contents. The last group
 * makes the own task over the platform layer: it takes channel and connection from the process,
 * and IPTaskMyself points to the newest such record.
 */
#include "ipc/ip_task.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipc/ip_conn.h"
#include "ipc/ip_zorvek.h"
#include "tests/ipc/heap_limit.h"
#include "tests/ipc/node_fixture.h"

namespace {

TEST(IpTask, ZeroGivesEmptyUnconnectedRecord) {
  IP_Task t;
  // Filled with a pattern first, so that a field IP_TaskZero left out would show up as 0x5A bytes
  // and not pass as 0 by chance.
  memset(&t, 0x5A, sizeof t);
  IP_TaskZero(&t);
  EXPECT_EQ(t.nd, 0);
  EXPECT_EQ(t.pid, 0);
  EXPECT_EQ(t.chid, 0);
  // No connection and no queue are marked by -1 and not 0, because a descriptor of 0 or more
  // counts as open.
  EXPECT_EQ(t.coid, -1);
  EXPECT_EQ(t.queue, -1);
  EXPECT_EQ(t.pulse_code, 0);
  EXPECT_EQ(t.queue_size, 0);
  EXPECT_EQ(t.async_flags, 0);
  EXPECT_EQ(t.user_value, 0);
  EXPECT_EQ(t.user_data, 0);
  EXPECT_EQ(t.remote_nd, 0);
  EXPECT_EQ(t.name, nullptr);
  EXPECT_EQ(t.domain, nullptr);
  EXPECT_EQ(t.qname, nullptr);
  EXPECT_EQ(t.node_name, nullptr);
}

TEST(IpTask, CreateFillsDefaults) {
  // A missing name or domain gets a default text, but a missing queue name stays null, which means
  // that the task has no queue.
  IP_Task *t = IP_TaskCreate(2, 4711, 3, nullptr, nullptr, nullptr, 5, 6);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "unnamed");
  EXPECT_STREQ(t->domain, "default");
  EXPECT_EQ(t->qname, nullptr);
  EXPECT_EQ(t->nd, 2);
  EXPECT_EQ(t->pid, 4711);
  EXPECT_EQ(t->chid, 3);
  EXPECT_EQ(t->user_value, 5);
  EXPECT_EQ(t->user_data, 6);
  EXPECT_EQ(t->coid, -1);
  EXPECT_EQ(t->queue, -1);
  EXPECT_EQ(t->async_flags, 0);
  EXPECT_STREQ(IP_TaskDefaultDomain(), "default");
  IP_TaskDestroy(t);
}

TEST(IpTask, CreateCopiesTexts) {
  char name[] = "quorlog", domain[] = "plant", qname[] = "sc/wait1";
  IP_Task *t = IP_TaskCreate(0, 1, 1, name, domain, qname, 0, 0);
  ASSERT_NE(t, nullptr);
  // Changing the caller's arrays afterwards shows that the record does not point into them.
  name[0] = domain[0] = qname[0] = 'X';
  EXPECT_STREQ(t->name, "quorlog");
  EXPECT_STREQ(t->domain, "plant");
  EXPECT_STREQ(t->qname, "sc/wait1");
  IP_TaskDestroy(t);
}

TEST(IpTask, SetDomainNullGivesDefault) {
  IP_Task *t = IP_TaskCreate(0, 1, 1, "a", "plant", nullptr, 0, 0);
  ASSERT_EQ(IP_TaskSetDomain(t, nullptr), 0);
  EXPECT_STREQ(t->domain, "default");
  // The argument is the text being replaced, so the new copy has to be made before the old one is
  // freed.
  ASSERT_EQ(IP_TaskSetDomain(t, t->domain), 0);  // its own text
  EXPECT_STREQ(t->domain, "default");
  IP_TaskDestroy(t);
}

TEST(IpTask, CopyDropsConnectionQueueAndUserData) {
  IP_Task *t = IP_TaskCreate(1, 2, 3, "src", "dom", "q", 9, 7);
  t->coid = 0x40000005;
  t->remote_nd = 4;
  t->node_name = strdup("nodeb");
  IP_Task *c = IP_TaskCopy(t);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nd, 1);
  EXPECT_EQ(c->pid, 2);
  EXPECT_EQ(c->chid, 3);
  EXPECT_STREQ(c->name, "src");
  EXPECT_STREQ(c->domain, "dom");
  EXPECT_STREQ(c->qname, "q");
  // user_value goes along with the copy, while user_data starts again at 0.
  EXPECT_EQ(c->user_value, 9);
  EXPECT_EQ(c->user_data, 0);
  EXPECT_EQ(c->coid, -1);
  EXPECT_EQ(c->queue, -1);
  EXPECT_EQ(c->remote_nd, 0);
  EXPECT_EQ(c->node_name, nullptr);
  // The texts must be separate storage, since both records are destroyed below and each frees its
  // own.
  EXPECT_NE(c->name, t->name);
  IP_TaskDestroy(c);
  IP_TaskDestroy(t);
}

TEST(IpTask, SetQnameWithOwnTextOnTaskWithoutQueue) {
  IP_Task *t = IP_TaskCreate(0, 1, 1, "a", nullptr, "sc/wait9", 0, 0);
  // Setting a name on a task whose queue was never opened only stores it: the flags hold no
  // direction, so nothing is opened.
  ASSERT_EQ(IP_TaskSetQname(t, t->qname), 0);
  EXPECT_STREQ(t->qname, "sc/wait9");
  EXPECT_EQ(t->queue, -1);
  EXPECT_EQ(t->async_flags, 0);
  ASSERT_EQ(IP_TaskSetQname(t, nullptr), 0);
  EXPECT_EQ(t->qname, nullptr);
  EXPECT_EQ(t->async_flags, 0);
  IP_TaskDestroy(t);
}

TEST(IpTask, ConstructorsWithoutMemoryReturnNull) {
  if (ql_test::HeapLimitUnavailable()) GTEST_SKIP() << "address space cap clashes with ASan";
  // Made before the heap runs out, as the copy and the domain change need an existing record to
  // work on.
  IP_Task *source = IP_TaskCreate(0, 1, 1, "name", "dom", "q", 0, 0);
  EXPECT_TRUE(ql_test::WithHeapExhausted([&] {
    // The results are gathered in one bool and checked outside, because a failing gtest check
    // would itself need memory. errno is cleared before each call so that each has to set ENOMEM
    // anew.
    errno = 0;
    bool ok = IP_TaskNew() == nullptr && errno == ENOMEM;
    errno = 0;
    ok = ok && IP_TaskCreate(0, 1, 1, "n", "d", "q", 0, 0) == nullptr && errno == ENOMEM;
    errno = 0;
    ok = ok && IP_TaskCopy(source) == nullptr && errno == ENOMEM;
    errno = 0;
    // A failed change must leave the old domain readable, so the new copy is made before the old
    // text is given up.
    ok = ok && IP_TaskSetDomain(source, "other") == -1 && errno == ENOMEM &&
         strcmp(source->domain, "dom") == 0;
    return ok;
  }));
  IP_TaskDestroy(source);
}

TEST(IpTask, SetInfoWithoutMemoryFreesWhatItMade) {
  if (ql_test::HeapLimitUnavailable()) GTEST_SKIP() << "address space cap clashes with ASan";
  // The record exists; its text copies cannot be made.
  IP_Task *t = IP_TaskNew();
  EXPECT_TRUE(ql_test::WithHeapExhausted([&] {
    errno = 0;
    // The text fields must be null after the failure, so that destroying the record below does not
    // free a stale pointer.
    return IP_TaskSetInfo(t, 0, 1, 1, "n", "d", "q", 0, 0) == nullptr && errno == ENOMEM &&
           t->name == nullptr && t->domain == nullptr && t->qname == nullptr;
  }));
  IP_TaskDestroy(t);
}

// ---- The own task, over the platform layer ----

class OwnTaskTest : public ql_test::NodeTest {};

TEST_F(OwnTaskTest, CreateMeWithoutQueue) {
  IP_Task *me = IP_TaskCreateMe(0, "me", nullptr, nullptr, 0);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(IPTaskMyself, me);
  EXPECT_EQ(me->nd, 0);
  EXPECT_EQ(me->pid, getpid());
  EXPECT_EQ(me->chid, IP_GetChannelID());
  EXPECT_EQ(me->coid, IP_GetConnectionID());
  EXPECT_STREQ(me->domain, "default");
  EXPECT_EQ(me->qname, nullptr);
  EXPECT_EQ(me->queue, -1);
  EXPECT_EQ(me->async_flags, 0);
  // The size is stored even though no queue is opened: 0 becomes the default, and the 7 further
  // down is kept as given.
  EXPECT_EQ(me->queue_size, IP_TASK_DEFAULT_QUEUE_SIZE);
  EXPECT_EQ(me->user_value, 0);
  // Each call replaces the pointer; the earlier record stays the caller's.
  IP_Task *again = IP_TaskCreateMe(0, "me", nullptr, nullptr, 7);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(IPTaskMyself, again);
  EXPECT_EQ(again->queue_size, 7);
  IP_TaskDestroy(again);
  IP_TaskDestroy(me);
  // Both records are destroyed, so the global pointer must not go on pointing to one of them.
  IPTaskMyself = nullptr;
}

TEST_F(OwnTaskTest, CreateMeFailsWithoutChannel) {
  // A node directory that cannot be made: no channel, so no own task and no registration.
  BlockNodeDir();
  // Cleared beforehand, so that the null checks below prove that the failed calls did not set it.
  IPTaskMyself = nullptr;
  EXPECT_EQ(IP_TaskCreateMe(0, "me", nullptr, "q/me", 0), nullptr);
  EXPECT_EQ(IPTaskMyself, nullptr);
  EXPECT_EQ(IP_ZorvekInit("me", nullptr, "q/me", 0, 0), nullptr);
  EXPECT_EQ(IPTaskMyself, nullptr);
  // A supplied channel without a connection fails the same way.
  EXPECT_EQ(IP_TaskCreateMe(5, "me", nullptr, nullptr, 0), nullptr);
}

}  // namespace
