#include "util/ut_pacer.h"

#include <gtest/gtest.h>

namespace {

// Times in seconds; interval 1, writes may take a tenth of the time (0.1 s saved up at most).
TEST(WritePacer, WritesAtOnceWhileCheapAndSpacesCostlyWrites) {
  struct Case {
    const char *what;
    double last_start, last_end;  // the previous write
    bool last_ok;
    double changed, now;
    bool due;
  } const cases[] = {
      {"a cheap write leaves the next change due at once", 0, 0.001, true, 0.02, 0.02, true},
      {"a write that spent more than was saved delays the next", 0, 0.2, true, 0.25, 1.0, false},
      {"until the allowance is earned back or the change waited an interval", 0, 0.2, true, 0.25,
       1.26, true},
      {"a change never waits more than the interval", 0, 5.0, true, 5.1, 6.1, true},
      {"nor less while nothing is allowed", 0, 5.0, true, 5.1, 6.0, false},
      {"a failed write is retried after the interval", 0, 0.001, false, 0, 0.5, false},
      {"and then", 0, 0.001, false, 0, 1.01, true},
  };
  for (const Case &c : cases) {
    UT_WritePacer pacer(1.0, 0.1);
    pacer.Changed(c.last_start);
    ASSERT_TRUE(pacer.Due(c.last_start)) << c.what;
    pacer.Wrote(c.last_start, c.last_end, c.last_ok);
    if (c.last_ok) pacer.Changed(c.changed);
    EXPECT_EQ(pacer.Due(c.now), c.due) << c.what;
  }
}

TEST(WritePacer, NothingIsDueWithoutAChange) {
  UT_WritePacer pacer(1.0, 0.1);
  EXPECT_FALSE(pacer.Due(100));
  pacer.Changed(100);
  EXPECT_TRUE(pacer.Due(100));
  pacer.Wrote(100, 100, true);
  EXPECT_FALSE(pacer.Due(200));
  EXPECT_FALSE(pacer.pending());
  pacer.Changed(200);
  pacer.Wrote(200, 200, false);
  EXPECT_TRUE(pacer.failed());
  EXPECT_TRUE(pacer.pending());
  pacer.Wrote(201, 201, true);
  EXPECT_FALSE(pacer.failed());
}

// A few changes in a row, each written at once, as a node's start makes them: the saved
// allowance covers them although they come faster than a tenth of the time would allow.
TEST(WritePacer, AFewChangesInARowAreEachWrittenAtOnce) {
  UT_WritePacer pacer(1.0, 0.1);
  double now = 1000;
  for (int i = 0; i < 20; ++i) {
    pacer.Changed(now);
    ASSERT_TRUE(pacer.Due(now)) << i;
    pacer.Wrote(now, now + 0.004, true);  // a small file, synced
    now += 0.005;
  }
}

// A burst of changes, each followed by a write whenever one is due, with a write cost that
// grows with the changes made: the time spent writing stays near the allowed share.
TEST(WritePacer, ABurstCostsAShareOfItsTime) {
  UT_WritePacer pacer(1.0, 0.1);
  double now = 0, writing = 0;
  int writes = 0;
  for (int i = 1; i <= 20000; ++i) {
    now += 0.0001;  // one change every 0.1 ms
    pacer.Changed(now);
    if (!pacer.Due(now)) continue;
    const double cost = 0.000001 * i;  // the file grows with every change
    pacer.Wrote(now, now + cost, true);
    now += cost;
    writing += cost;
    ++writes;
  }
  EXPECT_LT(writing, 0.1 * now + 0.1 + 0.02);  // the share, what was saved up, one write
  EXPECT_LT(writes, 2000);
}

}  // namespace
