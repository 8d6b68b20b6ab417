/*
 * Exercises the process-wide task table through interning, lookup by address or name, removal and
 * growth, then checks the ordering that IP_pfTaskComp gives two records. The tests share the
 * global TaskTable, so the fixture remembers the records it makes and destroys them after each
 * test, leaving an empty table for the next one. The ordering test uses records on the stack and
 * never touches the table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ipc/ip_task.h"
#include "util/ut_array.h"

namespace {

// Records made here are taken out of the table and freed when the test ends.
class TaskTableTest : public testing::Test {
 protected:
  IP_Task *Make(int32_t nd, int32_t pid, int32_t chid, const char *name = nullptr) {
    IP_Task *task = IP_TaskCreate(nd, pid, chid, name, nullptr, nullptr, 0, 0);
    made_.push_back(task);
    return task;
  }
  // Destroying a record also takes it out of the table, so the count must be back to 0 whatever
  // the test interned. The null check covers a run in which no table exists yet.
  void TearDown() override {
    for (IP_Task *task : made_) IP_TaskDestroy(task);
    if (TaskTable != nullptr) {
      EXPECT_EQ(TaskTable->count, 0);
    }
  }

 private:
  std::vector<IP_Task *> made_;
};

TEST_F(TaskTableTest, UninternBeforeAnyInternIsNull) {
  IP_Task *a = Make(0, 1, 1);
  EXPECT_EQ(IP_TaskUnintern(a), nullptr);
  EXPECT_EQ(IP_TaskFindID(0, 1, 1), nullptr);
  EXPECT_EQ(IP_TaskFindName("unnamed"), nullptr);
}

TEST_F(TaskTableTest, SameAddressOnLow16BitsIsNotAddedTwice) {
  // Both node numbers have 0x0002 in their low half, so they count as the same node and the second
  // record is refused with null. Interning the first record again is refused the same way.
  IP_Task *first = Make(0x00010002, 100, 3);
  IP_Task *second = Make(0x00050002, 100, 3);
  EXPECT_EQ(IP_TaskIntern(first), first);
  EXPECT_EQ(IP_TaskIntern(second), nullptr);
  EXPECT_EQ(IP_TaskIntern(first), nullptr);
  EXPECT_EQ(TaskTable->count, 1);
  EXPECT_EQ(IP_TaskFindID(0x00010002, 100, 3), first);
  EXPECT_EQ(IP_TaskFindID(0x00050002, 100, 3), first);
  EXPECT_EQ(IP_TaskFindID(0x00010003, 100, 3), nullptr);
  EXPECT_EQ(IP_TaskFindID(0x00010002, 100, 4), nullptr);
  EXPECT_EQ(IP_TaskFindID(0x00010002, 101, 3), nullptr);
}

TEST_F(TaskTableTest, FindNameReturnsFirstInternedThenTheOther) {
  IP_Task *a = Make(0, 10, 1, "/vx/default");
  IP_Task *b = Make(0, 11, 1, "/vx/default");
  IP_Task *c = Make(0, 12, 1, "other");
  ASSERT_EQ(IP_TaskIntern(a), a);
  ASSERT_EQ(IP_TaskIntern(b), b);
  ASSERT_EQ(IP_TaskIntern(c), c);
  EXPECT_EQ(IP_TaskFindName("/vx/default"), a);
  EXPECT_EQ(IP_TaskFindName("/VX/default"), nullptr);
  EXPECT_EQ(IP_TaskUnintern(a), a);
  EXPECT_EQ(IP_TaskFindName("/vx/default"), b);
  EXPECT_EQ(IP_TaskUnintern(a), nullptr);
  // Removal keeps the order of the others.
  ASSERT_EQ(TaskTable->count, 2);
  EXPECT_EQ(TaskTable->elements[0], b);
  EXPECT_EQ(TaskTable->elements[1], c);
}

TEST_F(TaskTableTest, UninternFindsByIdentityNotContents) {
  IP_Task *a = Make(0, 20, 1, "same");
  IP_Task *twin = Make(0, 20, 1, "same");
  ASSERT_EQ(IP_TaskIntern(a), a);
  EXPECT_EQ(IP_TaskUnintern(twin), nullptr);
  EXPECT_EQ(TaskTable->count, 1);
}

TEST_F(TaskTableTest, DestroyTakesRecordOutOfTable) {
  // Made without Make(), because TearDown would otherwise destroy the record a second time.
  IP_Task *a = IP_TaskCreate(0, 30, 1, "gone", nullptr, nullptr, 0, 0);
  ASSERT_EQ(IP_TaskIntern(a), a);
  IP_TaskDestroy(a);
  EXPECT_EQ(IP_TaskFindName("gone"), nullptr);
  EXPECT_EQ(IP_TaskFindID(0, 30, 1), nullptr);
}

TEST_F(TaskTableTest, ManyRecordsKeepInsertionOrder) {
  std::vector<IP_Task *> tasks;
  for (int i = 0; i < 40; i++) tasks.push_back(Make(0, 1000 + i, 1));
  for (IP_Task *t : tasks) ASSERT_EQ(IP_TaskIntern(t), t);
  ASSERT_EQ(TaskTable->count, 40);
  EXPECT_EQ(TaskTable->allocated % IP_TASK_TABLE_STEP, 0);
  for (int i = 0; i < 40; i++) EXPECT_EQ(TaskTable->elements[i], tasks[i]);
  EXPECT_EQ(IP_TaskFindID(0, 1039, 1), tasks[39]);
}

TEST(IpTaskComp, OrdersByNodeThenPidThenChannel) {
  struct Case {
    int32_t a[3], b[3];
    int expected;
  } cases[] = {
      {{0, 7, 5}, {0, 7, 3}, 2}, {{0, 7, 3}, {0, 7, 3}, 0},   {{0, 7, 3}, {0, 9, 1}, -2},
      {{4, 1, 1}, {1, 9, 9}, 3}, {{-1, 0, 0}, {0, 0, 0}, -1},
  };
  for (const Case &c : cases) {
    IP_Task a, b;
    IP_TaskZero(&a);
    IP_TaskZero(&b);
    a.nd = c.a[0], a.pid = c.a[1], a.chid = c.a[2];
    b.nd = c.b[0], b.pid = c.b[1], b.chid = c.b[2];
    EXPECT_EQ(IP_pfTaskComp(&a, &b), c.expected);
  }
  // Extreme values do not overflow: the sign still orders them.
  IP_Task lo, hi;
  IP_TaskZero(&lo);
  IP_TaskZero(&hi);
  lo.pid = INT32_MIN;
  hi.pid = INT32_MAX;
  // The true difference, -4294967295, does not fit in 32 bits, so only the sign is checked.
  EXPECT_LT(IP_pfTaskComp(&lo, &hi), 0);
  EXPECT_GT(IP_pfTaskComp(&hi, &lo), 0);
}

}  // namespace
