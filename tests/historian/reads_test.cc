// The cursor requests and value_at as the request handling answers them: replies, errors,
// paging and the snapshot a cursor reads.
#include "historian/reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/protocol.h"
#include "historian/request.h"
#include "util/ut_le.h"

using testing::HasSubstr;

namespace {

// The request texts below spell this name out, so changing it here alone leaves them asking for an
// unknown history.
constexpr const char *kA = "Ferolt_14_0117";

// The present in seconds, as the reads see it. It starts far after the sample times used here. A
// value set by one test stays for the next in the same process, so a test whose result depends on
// the present sets it first.
double Now = 1e9;
double TestClock() {
  return Now;
}

class CursorTest : public testing::Test {
 protected:
  void SetUp() override {
    reads_set_clock(TestClock);
    history_set_init(&set_, dir_.path().c_str(), 200);
    add_history(&set_, kA);
  }
  void TearDown() override {
    history_set_release(&set_);
    reads_set_clock(nullptr);
  }
  history *H() { return &set_.hist_list[0]; }
  // Values restart at 0 with each call, so the value at time t is t - t0: after Record(100, 300)
  // the sample at 150 holds 50.
  void Record(double t0, int n) {
    for (int i = 0; i < n; i++) add(H(), {t0 + i, static_cast<double>(i)});
  }

  // The reply's bytes; what the historian printed goes to *said.
  std::string Ask(const std::string &text, std::string *said = nullptr) {
    testing::internal::CaptureStdout();
    const request_reply r =
        process_request(&set_, text.c_str(), static_cast<int32_t>(text.size()) + 1);
    const std::string out = testing::internal::GetCapturedStdout();
    if (said != nullptr) *said = out;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.end_process);
    // Rows are binary and hold zero bytes, so the reply's length decides where it ends.
    return std::string(r.data, static_cast<size_t>(r.length));
  }
  // Text replies count their terminating zero, so "EOK" is 4 bytes. A page of rows has none, which
  // makes a page without rows an empty string.
  static std::string Text(const std::string &s) { return s + '\0'; }
  // Reads rows as little-endian doubles and drops a tail shorter than 8 bytes; the 6 bytes of
  // "ERROR" therefore give no values.
  static std::vector<double> Doubles(const std::string &bytes) {
    std::vector<double> out;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8)
      out.push_back(std::bit_cast<double>(UT_GetLE64(bytes.data() + at)));
    return out;
  }
  // Gives the new cursor's id, or 0 when the request was refused, since atoi finds no digits in
  // "ERROR".
  int Open(const std::string &request) {
    const std::string r = Ask(request);
    return atoi(r.c_str());
  }

  store_test::TempDir dir_;
  history_set set_{};
};

TEST_F(CursorTest, StoredCursorPagesThroughTheRangeAndEndsWithAShortPage) {
  Record(100, 300);
  // The range takes the samples at 150 to 349, which is 200 rows: the pages below bring 120, 80
  // and none, as index 240 already lies past the end.
  const int id = Open("stored_open 150 349.5 Ferolt_14_0117");
  EXPECT_EQ(id, 1);
  std::vector<double> all;
  // A braced list is evaluated from left to right, so the pages are asked for in rising order.
  for (const std::string &page :
       {Ask("cursor_read 1 0 120"), Ask("cursor_read 1 120 120"), Ask("cursor_read 1 240 120")}) {
    const std::vector<double> d = Doubles(page);
    all.insert(all.end(), d.begin(), d.end());
  }
  ASSERT_EQ(all.size(), 2u * 200);  // 150 .. 349
  EXPECT_EQ(all[0], 150);
  EXPECT_EQ(all[1], 50);
  // Two doubles a row put the time of row 199 at index 398: 150 + 199 = 349.
  EXPECT_EQ(all[398], 349);
  EXPECT_EQ(Ask("cursor_read 1 200 10"), "");  // past the end: no rows
  EXPECT_EQ(Ask("cursor_destroy 1"), Text("EOK"));
  EXPECT_EQ(Ask("cursor_read 1 0 1"), Text("ERROR"));
}

// Row index, time and value are equal here, so the first double of a page shows where it began.
// The order of the reads matters: each starts from the place the one before left the cursor at.
TEST_F(CursorTest, StoredCursorReadsAgainFromAnEarlierOrLaterIndex) {
  Record(0, 100);
  Open("stored_open 0 99 Ferolt_14_0117");
  EXPECT_EQ(Doubles(Ask("cursor_read 1 0 10"))[0], 0);
  EXPECT_EQ(Doubles(Ask("cursor_read 1 50 1"))[0], 50);  // skips forward
  EXPECT_EQ(Doubles(Ask("cursor_read 1 5 1"))[0], 5);    // reads again from the start
  EXPECT_EQ(Doubles(Ask("cursor_read 1 6 1"))[0], 6);
}

// A cursor reads its snapshot: samples that arrive after it was opened are not in it, and a
// flush that moves what memory held into a file does not make them appear twice.
TEST_F(CursorTest, StoredCursorReadsTheSnapshotOfItsOpen) {
  Record(0, 50);
  Open("stored_open 0 1000 Ferolt_14_0117");
  // Reading one page first leaves the cursor part way through when the flush moves the samples.
  EXPECT_EQ(Doubles(Ask("cursor_read 1 0 10")).size(), 20u);
  // These times, 50 to 99, lie inside the opened range, so only the snapshot keeps them out.
  Record(50, 50);
  ASSERT_EQ(flush(H()), 0);
  // Asks for far more than is left: 40 rows come back, and the last one's time is at index 78.
  const std::vector<double> rest = Doubles(Ask("cursor_read 1 10 1000"));
  ASSERT_EQ(rest.size(), 80u);  // samples 10 .. 49
  EXPECT_EQ(rest[0], 10);
  EXPECT_EQ(rest[78], 49);
}

TEST_F(CursorTest, ProcessedAndPlotRowsHaveTheirLayout) {
  Record(0, 100);  // value i at time i
  // Puts the present at the last sample, inside the second interval, so that its covered time is
  // cut short.
  Now = 99;
  Open("processed_open 0 100 50 Ferolt_14_0117");
  const std::vector<double> rows = Doubles(Ask("cursor_read 1 0 10"));
  ASSERT_EQ(rows.size(), 2u * hs::kIntervalFields);
  EXPECT_EQ(rows[hs::kIntervalStart], 0);
  EXPECT_EQ(rows[hs::kIntervalEnd], 50);
  // The sample at 50 belongs to the second interval: an interval leaves out its end, except the
  // last one.
  EXPECT_EQ(rows[hs::kIntervalCount], 50);
  EXPECT_EQ(rows[hs::kIntervalFirstV], 0);
  EXPECT_EQ(rows[hs::kIntervalLastT], 49);
  EXPECT_EQ(rows[hs::kIntervalMin], 0);
  EXPECT_EQ(rows[hs::kIntervalMax], 49);
  EXPECT_EQ(rows[hs::kIntervalMean], 24.5);
  // Each value is held until the next sample: 0 + 1 + ... + 49 = 1225 over 50 seconds is 24.5.
  // Straight lines between the samples would give 25.
  EXPECT_EQ(rows[hs::kIntervalTwa], 24.5);
  EXPECT_EQ(rows[hs::kIntervalCovered], 50);
  EXPECT_EQ(rows[hs::kIntervalStartV], 0);
  const double *second = &rows[hs::kIntervalFields];
  EXPECT_EQ(second[hs::kIntervalCount], 50);             // 50 .. 99; the last interval is closed
  EXPECT_EQ(second[hs::kIntervalCovered], 49);           // up to the present, 99
  // Unlike a stored cursor, which answers an index past its end with no rows, this one refuses an
  // index above its row count of 2.
  EXPECT_THAT(Ask("cursor_read 1 3 1"), Text("ERROR"));  // past the rows
  EXPECT_EQ(Ask("cursor_read 1 2 1"), "");               // at their end: none

  // The first cursor is still open, so this one gets id 2. Four columns over 100 seconds are 25
  // seconds wide: the first holds values 0 to 24, the second 25 to 49.
  Open("plot_open 0 100 4 Ferolt_14_0117");
  const std::vector<double> plot = Doubles(Ask("cursor_read 2 0 100"));
  ASSERT_EQ(plot.size(), 4u * hs::kPlotFields);
  EXPECT_EQ(plot[hs::kPlotMin], 0);
  EXPECT_EQ(plot[hs::kPlotMax], 24);
  EXPECT_EQ(plot[hs::kPlotFields + hs::kPlotOpen], 25);
  EXPECT_EQ(plot[hs::kPlotFields + hs::kPlotClose], 49);
}

TEST_F(CursorTest, ValueAtAnswersEachTime) {
  Record(10, 5);  // 10 .. 14
  // Lies between the last sample and the asked time 200, which makes 200 a time in the future.
  Now = 100;
  const std::vector<double> rows = Doubles(Ask("value_at Ferolt_14_0117 9 10 12.5 200 14"));
  ASSERT_EQ(rows.size(), 5u * hs::kAtFields);
  EXPECT_EQ(rows[0], 9);
  // NaN is unequal even to itself, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(rows[1]) && std::isnan(rows[2]));  // before every sample
  EXPECT_EQ(rows[3 + hs::kAtSampleT], 10);
  // The latest sample at or before 12.5 is the one at 12, with value 2.
  EXPECT_EQ(rows[6 + hs::kAtSampleT], 12);
  EXPECT_EQ(rows[6 + hs::kAtSampleV], 2);
  EXPECT_TRUE(std::isnan(rows[9 + hs::kAtSampleV]));  // after the present
  // The times need not rise: 14 is answered after 200, and each row keeps the place of its time in
  // the request.
  EXPECT_EQ(rows[12 + hs::kAtSampleV], 4);
}

TEST_F(CursorTest, BadRequestsAreRefusedWithTheReason) {
  // Each request is refused on its own text, as nothing is recorded. A nan is in no order with any
  // number, so it fails the T0 and T1 check; -1e308 to 1e308 is in order, but its width overflows
  // a double.
  struct Case {
    const char *request;
    const char *said;
  } cases[] = {
      {"stored_open 1 2", "stored_open takes T0 T1 NAME"},
      {"stored_open 5 2 Ferolt_14_0117", "T0 must not lie after T1"},
      {"stored_open nan 2 Ferolt_14_0117", "T0 must not lie after T1"},
      {"stored_open 1 2 Nope", "can't find history with name \"Nope\""},
      {"processed_open 0 10 0 Ferolt_14_0117", "STEP must be above 0"},
      {"processed_open 0 10000000 1 Ferolt_14_0117", "no more than 1000000"},
      {"processed_open 0 10 1", "processed_open takes T0 T1 STEP NAME"},
      {"plot_open 0 10 0 Ferolt_14_0117", "COLUMNS be from 1 to 100000"},
      {"plot_open 0 10 100001 Ferolt_14_0117", "COLUMNS be from 1 to 100000"},
      {"plot_open 5 5 10 Ferolt_14_0117", "T0 must lie before T1"},
      {"plot_open -1e308 1e308 10 Ferolt_14_0117", "T0 must lie before T1"},
      {"cursor_read 77 0 1", "can't find cursor with id = 77"},
      {"cursor_read 1", "cursor_read takes ID FIRST COUNT"},
      {"cursor_destroy x", "cursor_destroy takes ID"},
      {"value_at Ferolt_14_0117", "value_at takes NAME T..."},
      {"value_at Ferolt_14_0117 1 x", "a time is no number"},
      {"value_at Ferolt_14_0117 1 inf", "a time is no number"},
      {"value_at Nope 1", "can't find history with name \"Nope\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    std::string said;
    EXPECT_EQ(Ask(c.request, &said), Text("ERROR"));
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_THAT(said, HasSubstr(c.request));
  }
  std::string many = "value_at Ferolt_14_0117";
  // The closed bound adds one time more than the limit: 4097 for a limit of 4096.
  for (int i = 0; i <= hs::kMaxTimes; i++) many += " 1";
  std::string said;
  EXPECT_EQ(Ask(many, &said), Text("ERROR"));
  EXPECT_THAT(said, HasSubstr("at most 4096 times"));
}

TEST_F(CursorTest, PagesAreBoundedByTheReplySize) {
  Record(0, 10);
  Open("stored_open 0 10 Ferolt_14_0117");
  std::string said;
  // The limit is put on the COUNT asked for, though only 10 rows exist. 65536 rows of 16 bytes
  // make 1048576 bytes, and that divided by 112 gives the 9362 interval rows below.
  EXPECT_EQ(Ask("cursor_read 1 0 65537", &said), Text("ERROR"));
  EXPECT_THAT(said, HasSubstr("COUNT from 0 to 65536"));
  EXPECT_EQ(Ask("cursor_read 1 -1 1"), Text("ERROR"));
  EXPECT_EQ(Ask("cursor_read 1 0 65536").size(), 10u * 16);
  Open("processed_open 0 10 1 Ferolt_14_0117");
  EXPECT_EQ(Ask("cursor_read 2 0 9363"), Text("ERROR"));  // 9362 rows of 112 bytes fit
  EXPECT_EQ(Ask("cursor_read 2 0 9362").size(), 10u * 112);
}

TEST_F(CursorTest, DestroyZeroReleasesEveryCursorAndIdsAreNotReused) {
  Open("stored_open 0 1 Ferolt_14_0117");
  Open("stored_open 0 1 Ferolt_14_0117");
  EXPECT_EQ(Ask("cursor_destroy 0"), Text("EOK"));
  EXPECT_EQ(Ask("cursor_read 1 0 1"), Text("ERROR"));
  EXPECT_EQ(Ask("cursor_read 2 0 1"), Text("ERROR"));
  // The count goes on after a release, so an old id kept by a client never names a newer cursor.
  EXPECT_EQ(Open("stored_open 0 1 Ferolt_14_0117"), 3);
  EXPECT_EQ(Ask("cursor_destroy 9"), Text("ERROR"));
}

TEST_F(CursorTest, TheLeastRecentlyUsedCursorGoesWhenTooManyAreOpen) {
  for (int i = 0; i < hs::kMaxCursors; i++) Open("stored_open 0 1 Ferolt_14_0117");
  // The page has no rows, as nothing is recorded, yet the read still counts as a use.
  Ask("cursor_read 1 0 1");  // cursor 1 is used again: cursor 2 is now the oldest
  std::string said;
  EXPECT_EQ(Ask("stored_open 0 1 Ferolt_14_0117", &said), Text("257"));
  EXPECT_THAT(said, HasSubstr("cursor 2 released: more than 256 cursors"));
  EXPECT_EQ(Ask("cursor_read 2 0 1"), Text("ERROR"));
  EXPECT_EQ(Ask("cursor_read 1 0 1"), "");
  EXPECT_EQ(Ask("cursor_read 257 0 1"), "");
}

// Id 0 destroys only the requester's cursors; those of a process that is gone are released
// when the next one opens; rows past the query memory limit are refused.
TEST_F(CursorTest, CursorsBelongToTheirClient) {
  Record(0, 10);
  set_.requester = getpid();
  Open("stored_open 0 1 Ferolt_14_0117");  // 1: this process
  const pid_t gone = fork();
  // _exit leaves the child without running the exit handlers and output buffers it copied from the
  // test.
  if (gone == 0) _exit(0);
  int status = 0;
  // Until it is waited for, an ended child keeps its process id, so it would not yet count as
  // gone.
  waitpid(gone, &status, 0);
  set_.requester = gone;
  Open("stored_open 0 1 Ferolt_14_0117");  // 2: a process that is gone
  set_.requester = 1;                      // init: never gone
  Open("stored_open 0 1 Ferolt_14_0117");  // 3
  set_.requester = getpid();
  Open("stored_open 0 1 Ferolt_14_0117");  // 4; cursor 2 is released on the way
  EXPECT_EQ(Ask("cursor_read 2 0 1"), Text("ERROR"));
  EXPECT_EQ(Ask("cursor_destroy 0"), Text("EOK"));
  EXPECT_EQ(Ask("cursor_read 1 0 1"), Text("ERROR"));
  EXPECT_EQ(Ask("cursor_read 4 0 1"), Text("ERROR"));
  // Reading is not tied to the owner: the requester here is this process, while cursor 3 belongs
  // to process 1.
  EXPECT_EQ(Ask("cursor_read 3 0 1").size(), 16u);  // another client's cursor stays

  set_.settings.query_memory = 2000;  // bytes of rows: 17 intervals take 1904
  EXPECT_EQ(Ask("processed_open 0 17 1 Ferolt_14_0117"), Text("5"));
  std::string said;
  // Two more intervals need 224 bytes, and 1904 + 224 = 2128 is over 2000. The refusal uses up no
  // id: the next cursor after 5 is 6.
  EXPECT_EQ(Ask("processed_open 0 2 1 Ferolt_14_0117", &said), Text("ERROR"));
  EXPECT_THAT(said, HasSubstr("would pass the limit of 2000"));
  EXPECT_EQ(Ask("cursor_destroy 5"), Text("EOK"));
  EXPECT_EQ(Ask("processed_open 0 2 1 Ferolt_14_0117"), Text("6"));
}

// The existing words still answer as before beside the new ones.
TEST_F(CursorTest, NewWordsLeaveTheQueryBuffersAlone) {
  Record(0, 10);
  // Buffers and cursors count their ids apart, so both get 1.
  EXPECT_EQ(Ask("interpolate 0 20 Ferolt_14_0117"), Text("1"));
  EXPECT_EQ(Ask("stored_open 0 20 Ferolt_14_0117"), Text("1"));
  EXPECT_EQ(Ask("buffer_id_lenght 1"), Text("11"));  // ten samples and the hold at 20
  EXPECT_EQ(Ask("cursor_read 1 0 100").size(), 10u * 16);
}

}  // namespace
