/*
 * Drives the historian's message handling against data files in a temporary directory. Samples go
 * in as encoded point records through process_point_change, text requests go through
 * process_request, and the tests compare reply bytes, status, end flag and printed text with what
 * memory, the query buffers and the files then hold. The fixture's history_set is the shared
 * state: stored samples, open buffers, the requester and the settings carry over from one
 * statement to the next, so the order inside a test matters. Buffer ids count up from 1 in each
 * fixture test, which is why replies can be compared with fixed numbers.
 */
#include "historian/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/query.h"
#include "points/pt_parse.h"

using store_test::FileSize;
using store_test::Names;
using store_test::ReadSamples;
using store_test::TempDir;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The message type that is taken as a point report; the tests send other types to see them
// ignored.
constexpr int32_t kReport = 8;
constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr const char *kC = "Ferolt_14_0304";

// A reply with its own copy of the bytes, so it can be kept and compared after further requests.
struct Reply {
  std::string bytes;
  int32_t status;
  bool end_process;
};

// One point record in the given form (PT_FORMAT_TEXT, _RAW or _HEX), without terminator.
std::string Record(const std::string &name, int16_t type, double value, uint32_t seconds,
                   uint32_t nanoseconds = 0, int32_t form = PT_FORMAT_TEXT) {
  // The name is only lent to the encoder, and the cast is there because PT_Point holds a plain
  // char pointer. For a string record the value argument is ignored and the fixed text is sent.
  PT_Point p{};
  p.name = const_cast<char *>(name.c_str());
  p.type = type;
  // Declared outside the branches because p.value.str points into it until PT_FormatPoint has run.
  std::string text = "text";
  if (type == PT_INTEGER)
    p.value.integer = static_cast<int32_t>(value);
  else if (type == PT_STRING)
    p.value.str = text.data();
  else
    p.value.real = value;
  p.conf = 100;
  p.seconds = seconds;
  p.nanoseconds = nanoseconds;
  char buf[4096];
  int32_t n = PT_FormatPoint("write", 0, &p, buf, sizeof buf - 1, form);
  // A record that cannot be encoded is a mistake in the test itself, so the run stops here instead
  // of sending something else.
  if (n < 0) abort();
  return std::string(buf, static_cast<size_t>(n));
}

// Data exactly `length` bytes long on the heap, so that a read past it is caught.
std::unique_ptr<char[]> Exact(const std::string &s, size_t length) {
  // The block ends at the last byte of the data, with no terminator unless the caller counted one
  // in. s must hold at least length bytes.
  auto p = std::make_unique<char[]>(length);
  memcpy(p.get(), s.data(), length);
  return p;
}

class RequestTest : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 200);
    // The order fixes the indexes used throughout: kA is history 0, kB is 1 and kC is 2; a history
    // a test adds becomes 3.
    for (const char *name : {kA, kB, kC}) add_history(&set_, name);
  }
  void TearDown() override { history_set_release(&set_); }

  history *H(int i) { return &set_.hist_list[i]; }

  Reply Ask(const std::string &text) {
    // The added 1 counts the terminator that c_str() supplies, so even an empty text is sent as
    // one byte.
    request_reply r = process_request(&set_, text.c_str(), static_cast<int32_t>(text.size()) + 1);
    return {std::string(r.data, static_cast<size_t>(r.length)), r.status, r.end_process};
  }
  // The reply text and the request's standard output.
  std::pair<Reply, std::string> AskCapturing(const std::string &text) {
    // Ask itself captures nothing, so tests may also put one capture around several requests.
    CaptureStdout();
    Reply r = Ask(text);
    return {r, GetCapturedStdout()};
  }
  void Report(const std::string &data, int32_t type = kReport) {
    std::string copy = data;  // the handling is given its own copy, like a receive buffer
    // The length is exactly that of the string: a report is terminated only when the caller
    // appended a zero byte.
    process_point_change(&set_, type, copy.data(), static_cast<int32_t>(copy.size()));
  }
  // Every sample held in memory by history i, oldest first.
  std::vector<sample> Memory(int i) {
    std::vector<sample> out;
    // old_buf holds the earlier samples, so it has to come first for the result to be in time
    // order.
    for (const sample_buf *b : {H(i)->old_buf, H(i)->new_buf})
      out.insert(out.end(), b->samples, b->samples + b->n_samples);
    return out;
  }
  std::string Today(const char *point) {
    char buf[kPathSize];
    new_fname(buf, sizeof buf, point, "dat", time(nullptr));
    return buf;
  }
  std::string TodayPath(const char *point) { return dir_ / point + "/" + Today(point); }
  // An old data file of history i.
  std::string OldName(int i) { return std::string(H(i)->point_name) + ".20200101.dat"; }
  std::string OldPath(int i) { return dir_ / H(i)->point_name + "/" + OldName(i); }
  // Stores samples (t, t * 10) for t = t0, t0 + step, ... in history i through a report.
  void ReportRamp(int i, double t0, int n, double step = 1.0) {
    // All n records go out as one report. With t0 = 1000 and step 1, sample 299 is at 1299 with
    // value 12990.
    std::string data;
    for (int k = 0; k < n; k++) {
      double t = t0 + k * step;
      auto sec = static_cast<uint32_t>(t);
      // Adding 0.5 rounds to the nearest nanosecond, where the cast alone would cut: t = 1000.5
      // gives 1000 seconds and 500000000 nanoseconds.
      auto ns = static_cast<uint32_t>((t - sec) * 1e9 + 0.5);
      data += Record(set_.hist_list[i].point_name, PT_REAL, t * 10, sec, ns);
    }
    Report(data + '\0');
  }
  static std::vector<sample> Samples(const std::string &bytes) {
    std::vector<sample> out(bytes.size() / sizeof(sample));
    // Copied, not cast, because the bytes of a string need not be aligned for a sample. At 16
    // bytes a sample, the 6 bytes of "ERROR" give an empty list.
    memcpy(out.data(), bytes.data(), out.size() * sizeof(sample));
    return out;
  }
  int32_t LiveBuffers() {
    int32_t n = 0;
    // The list starts at the newest buffer and leads to older ones.
    for (query_buf *q = set_.qbuf_list; q != nullptr; q = q->older) n++;
    return n;
  }

  TempDir dir_;
  history_set set_{};
};

// The lengths 4 and 6 take in the literal's own terminating zero, which is part of the reply. A
// refused request keeps status 0, so kERROR differs from kEOK in its bytes alone.
const Reply kEOK{std::string("EOK", 4), 0, false};
const Reply kERROR{std::string("ERROR", 6), 0, false};

bool operator==(const Reply &a, const Reply &b) {
  return a.bytes == b.bytes && a.status == b.status && a.end_process == b.end_process;
}
// The test library finds this by the type's namespace and uses it in failure messages;
// PrintToString keeps the zero bytes visible.
void PrintTo(const Reply &r, std::ostream *os) {
  *os << testing::PrintToString(r.bytes) << " status " << r.status << " end " << r.end_process;
}
Reply Number(int n) {
  std::string s = std::to_string(n);
  // Takes one byte more than the digits, so that the terminator is compared too.
  return {std::string(s.c_str(), s.size() + 1), 0, false};
}

// process_history

TEST_F(RequestTest, ProcessHistoryTakesNumericRecordsOfItsOwnPoint) {
  struct Case {
    const char *what;
    const char *name;
    int16_t type;
    uint32_t seconds, nanoseconds;
    int32_t result;
    std::vector<sample> stored;
  };
  // A record of another point or of no numeric type gives -1, while a zero time stamp gives 0 and
  // is dropped without being an error. The largest time stamp would be negative if read as signed;
  // as a double, both it and the expected literal round to 4294967296.
  const Case cases[] = {
      {"real", kA, PT_REAL, 1000, 500000000, 0, {{1000.5, 2.5}}},
      {"integer", kA, PT_INTEGER, 1000, 0, 0, {{1000, -7}}},
      {"unsigned time stamp",
       kA,
       PT_REAL,
       0xFFFFFFFFu,
       999999999,
       0,
       {{4294967295.999999999, 2.5}}},
      {"zero time stamp is dropped", kA, PT_REAL, 0, 0, 0, {}},
      {"string", kA, PT_STRING, 1000, 0, -1, {}},
      {"unknown type", kA, 3, 1000, 0, -1, {}},
      {"another point", kB, PT_REAL, 1000, 0, -1, {}},
      {"a prefix of the name", "Ferolt_14_011", PT_REAL, 1000, 0, -1, {}},
      {"the name and more", "Ferolt_14_01170", PT_REAL, 1000, 0, -1, {}},
      {"no name", nullptr, PT_REAL, 1000, 0, -1, {}},
  };
  // Without this the sample would be refused as lying too far ahead of the present.
  H(0)->future_tolerance = 1e12;  // the unsigned time stamp lies in 2106
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that Memory shows what this one record stored.
    H(0)->new_buf->n_samples = 0;
    PT_Point p{};
    p.name = const_cast<char *>(c.name);
    p.type = c.type;
    if (c.type == PT_INTEGER)
      p.value.integer = -7;
    else if (c.type == PT_REAL)
      p.value.real = 2.5;
    p.seconds = c.seconds;
    p.nanoseconds = c.nanoseconds;
    EXPECT_EQ(process_history(H(0), &p), c.result);
    EXPECT_EQ(Memory(0), c.stored);
  }
}

// Point-change messages

TEST_F(RequestTest, ReportOfSeveralPointsFeedsEachMatchingHistory) {
  // Text, raw and hex records stand side by side in one report, once with a space between them.
  // The unknown point and the string value are passed over, and the records behind them still
  // arrive.
  std::string data = Record(kA, PT_REAL, 1.5, 1000, 500000000) +
                     Record("Unknown_point", PT_REAL, 9, 1000) +
                     Record(kB, PT_INTEGER, 42, 1001, 0, PT_FORMAT_RAW) +
                     Record(kA, PT_REAL, 2.5, 1002, 0, PT_FORMAT_HEX) +
                     Record(kC, PT_STRING, 0, 1003) + " " + Record(kB, PT_REAL, -1, 1004) + '\0';
  Report(data);
  EXPECT_EQ(Memory(0), (std::vector<sample>{{1000.5, 1.5}, {1002, 2.5}}));
  // The integer 42 is stored as a double, like any other sample.
  EXPECT_EQ(Memory(1), (std::vector<sample>{{1001, 42}, {1004, -1}}));
  EXPECT_EQ(Memory(2), std::vector<sample>{}) << "a string value is no sample";
}

TEST_F(RequestTest, OtherTypesAndEmptyDataStoreNothing) {
  const std::string good = Record(kA, PT_REAL, 1, 1000) + '\0';
  Report(good, 11);
  Report(good, 0);
  Report("");
  // A zero byte ends the report, so the good record behind it is not looked at.
  Report(std::string(1, '\0') + good);
  process_point_change(&set_, kReport, nullptr, 0);
  process_point_change(&set_, kReport, good.c_str(), 0);
  process_point_change(&set_, kReport, good.c_str(), -5);
  EXPECT_EQ(Memory(0), std::vector<sample>{});
  // The same bytes under the right type are stored, which shows that the calls above failed for
  // their type or length and not for their content.
  Report(good);
  EXPECT_EQ(Memory(0), (std::vector<sample>{{1000, 1}}));
}

TEST_F(RequestTest, ReportWithoutTerminatorIsCutAtItsLength) {
  const std::string first = Record(kA, PT_REAL, 1, 1000);
  const std::string second = Record(kA, PT_REAL, 2, 1001);
  const std::string raw = Record(kA, PT_REAL, 3, 1002, 0, PT_FORMAT_RAW);
  // The raw record comes last because its final bytes are its name: one byte less leaves a name
  // that is still plausible, only shorter.
  const std::string all = first + second + raw;
  struct Case {
    const char *what;
    size_t length;
    size_t stored;
  };
  // The lengths cut the same bytes at different places. A text record that lacks only its closing
  // parenthesis still counts, while one cut in its middle stores nothing; the records before the
  // cut are kept in each case.
  const Case cases[] = {
      {"all three, no terminator", all.size(), 3},
      {"a binary record one byte short", all.size() - 1, 2},
      {"cut inside the second record", first.size() + second.size() / 2, 1},
      {"the first record without its closing parenthesis", first.size() - 1, 1},
      {"cut inside the first word", 3, 0},
  };
  // A binary record cut by its last name byte must not pass for this shorter name.
  add_history(&set_, "Ferolt_14_011");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    H(0)->new_buf->n_samples = 0;
    // The heap block ends at the cut, so a memory checker would catch any read beyond the given
    // length.
    auto data = Exact(all, c.length);
    process_point_change(&set_, kReport, data.get(), static_cast<int32_t>(c.length));
    EXPECT_EQ(Memory(0).size(), c.stored);
    // History 3 has the shortened name, so a sample here would mean that the cut record had been
    // accepted.
    EXPECT_EQ(Memory(3).size(), 0u);
  }
}

TEST_F(RequestTest, RecordThatFailsToDecodeIsSkippedNotRepeated) {
  struct Case {
    const char *what;
    std::string bad;
    std::vector<sample> stored;
  };
  // Between two good records of kA at 1000 and 1002.
  const Case cases[] = {
      {"three fields", "(write Ferolt_14_0117 1)", {{1000, 1}, {1002, 3}}},
      {"five fields", "(write Ferolt_14_0117 1 9 100)", {{1000, 1}, {1002, 3}}},
      {"type 3", "(write Ferolt_14_0117 3 9 100 0 0 1001 0)", {{1000, 1}, {1002, 3}}},
      {"name too long for the area",
       "(write " + std::string(300, 'n') + " 1 9 100 0 0 1001 0)",
       {{1000, 1}, {1002, 3}}},
      {"an empty list", "()", {{1000, 1}, {1002, 3}}},
      // Seventeen fields: refused whole; its tail must not pass for a record of kA.
      {"seventeen fields",
       "(write Ferolt_14_0502 1 5 100 0 0 1001 0 a b c d e f g x Ferolt_14_0117 1 99)",
       {{1000, 1}, {1002, 3}}},
      // A binary record whose lengths hold is stepped over, whatever refused it.
      {"raw record with a name of 300 bytes",
       Record(std::string(300, 'n'), PT_REAL, 9, 1001, 0, PT_FORMAT_RAW),
       {{1000, 1}, {1002, 3}}},
      {"hex record with a name of 300 bytes",
       Record(std::string(300, 'n'), PT_REAL, 9, 1001, 0, PT_FORMAT_HEX),
       {{1000, 1}, {1002, 3}}},
      // A binary record that cannot be read hands back no position: the message ends there.
      {"binary record with a bad type", "bp" + std::string(40, '\x07'), {{1000, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    H(0)->new_buf->n_samples = 0;
    CaptureStdout();
    // Its size is the byte at which the bad record begins, and that is the position the printed
    // refusal must name.
    std::string first = Record(kA, PT_REAL, 1, 1000);
    Report(first + c.bad + Record(kA, PT_REAL, 3, 1002) + '\0');
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("refused point record at byte " + std::to_string(first.size())));
    EXPECT_EQ(Memory(0), c.stored);
  }
}

// Binary reports are decoded where they arrived, without a copy: the bytes stay as they came,
// and a refused record is named by its place in the report.
TEST_F(RequestTest, BinaryReportIsReadInPlaceAndARefusalNamesItsByte) {
  for (int32_t form : {PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    SCOPED_TRACE(form);
    H(0)->new_buf->n_samples = 0;
    const std::string first = Record(kA, PT_REAL, 1, 1000, 0, form);
    const std::string data = first + Record(std::string(300, 'n'), PT_REAL, 9, 1001, 0, form) +
                             Record(kA, PT_REAL, 3, 1002, 0, form) + '\0';
    // The report is handed over without the copy that Report makes, so the comparison further down
    // sees the very bytes the handling worked on.
    auto copy = Exact(data, data.size());
    CaptureStdout();
    process_point_change(&set_, kReport, copy.get(), static_cast<int32_t>(data.size()));
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("refused point record at byte " + std::to_string(first.size()) +
                          " of a " + std::to_string(data.size()) + "-byte report"));
    EXPECT_EQ(std::string(copy.get(), data.size()), data);
    EXPECT_EQ(Memory(0), (std::vector<sample>{{1000, 1}, {1002, 3}}));
  }
}

// A long binary report, past the records whose memory is fetched ahead, with unknown names
// and a string record among them: every sample reaches its history, in order.
TEST_F(RequestTest, LongBinaryReportStoresEveryRecordInOrder) {
  std::string data;
  std::vector<sample> expected[3];
  const char *names[] = {kA, kB, kC};
  // Record k goes to history k % 3 at 1000 + k, so times rise by 3 seconds within a history. Every
  // seventh k puts an unknown point in front and every eleventh a string record: 495 records in
  // all, of which 400 are samples.
  for (int k = 0; k < 400; k++) {
    const int i = k % 3;
    const double t = 1000 + k;
    if (k % 7 == 0) data += Record("Unknown_point", PT_REAL, k, 1000 + k, 0, PT_FORMAT_RAW);
    // This carries the name of a real history, so it is the type alone that keeps it from being
    // stored.
    if (k % 11 == 0) data += Record(names[i], PT_STRING, 0, 1000 + k, 0, PT_FORMAT_RAW);
    data += Record(names[i], PT_REAL, k, static_cast<uint32_t>(t), 0, PT_FORMAT_RAW);
    expected[i].push_back({t, static_cast<double>(k)});
  }
  Report(data + '\0');
  for (int i = 0; i < 3; i++) EXPECT_EQ(Memory(i), expected[i]) << names[i];
}

TEST_F(RequestTest, NameAreaTakesTheLongestBinaryName) {
  const std::string longest(PT_MAX_NAME, 'L');
  add_history(&set_, longest.c_str());
  const std::string too_long(PT_MAX_NAME + 1, 'L');
  // A history with this name exists, so when it stays empty the record was refused and not merely
  // unmatched.
  add_history(&set_, too_long.c_str());
  for (int32_t form : {PT_FORMAT_TEXT, PT_FORMAT_RAW, PT_FORMAT_HEX}) {
    SCOPED_TRACE(form);
    // Only keeps the refusal texts out of the test's output; they are not compared.
    CaptureStdout();
    Report(Record(longest, PT_REAL, 1, 1000, 0, form) +
           Record(too_long, PT_REAL, 2, 1000, 0, form) + '\0');
    GetCapturedStdout();
  }
  // One sample for each of the three forms. They share the time 1000, and equal times are all
  // kept.
  EXPECT_EQ(Memory(3).size(), 3u);
  EXPECT_EQ(Memory(4).size(), 0u) << "a name longer than the area is refused";
}

// Synchronous requests

TEST_F(RequestTest, HistoryRoundTripFromReportsToPagedReads) {
  ReportRamp(0, 1000, 300);
  EXPECT_EQ(Ask("interpolate 1000 1299 Ferolt_14_0117"), Number(1));
  EXPECT_EQ(Ask("buffer_id_lenght 1"), Number(300));
  std::vector<sample> got;
  for (int first = 0; first < 300; first += 125) {
    // The last page is shortened to 50, because a read reaching past the last sample is refused as
    // a whole, not cut.
    int count = std::min(125, 300 - first);
    Reply r = Ask("buffer_id_read 1 " + std::to_string(first) + " " + std::to_string(count));
    ASSERT_EQ(r.bytes.size(), static_cast<size_t>(count) * 16);
    EXPECT_EQ(r.status, 0);
    for (const sample &s : Samples(r.bytes)) got.push_back(s);
  }
  EXPECT_EQ(got, Memory(0));
  EXPECT_EQ(Ask("buffer_id_destroy 1"), kEOK);
  EXPECT_EQ(LiveBuffers(), 0);

  // The same range from the data files after a flush, and a second buffer gets id 2.
  ASSERT_EQ(Ask("start_new_file"), kEOK);
  // Starting a file writes the samples out and empties memory, so the next interpolate has only
  // the files to read from.
  EXPECT_EQ(Memory(0).size(), 0u);
  // Id 1 was destroyed and is not given out again.
  EXPECT_EQ(Ask("interpolate 1000 1299 Ferolt_14_0117"), Number(2));
  EXPECT_EQ(Ask("buffer_id_lenght 2"), Number(300));
  EXPECT_EQ(Samples(Ask("buffer_id_read 2 299 1").bytes), (std::vector<sample>{{1299, 12990}}));
}

TEST_F(RequestTest, InterpolateFillsGapsUpToTheRangeEnd) {
  Report(Record(kA, PT_REAL, 1, 10) + Record(kA, PT_REAL, 2, 11) +
         Record(kA, PT_REAL, 3, 13, 500000000) + '\0');
  ASSERT_EQ(Ask("interpolate 10 13.5 Ferolt_14_0117"), Number(1));
  // The value 2 from 11 is held up to 13.5, where 3 begins, so the gap adds one sample and three
  // become four. The step of one second from 10 to 11 adds none.
  EXPECT_EQ(Samples(Ask("buffer_id_read 1 0 4").bytes),
            (std::vector<sample>{{10, 1}, {11, 2}, {13.5, 2}, {13.5, 3}}));
  ASSERT_EQ(Ask("interpolate 10 20 Ferolt_14_0502"), Number(2)) << "no samples: still a buffer";
  EXPECT_EQ(Ask("buffer_id_lenght 2"), Number(0));
  EXPECT_EQ(Ask("buffer_id_read 2 0 0"), (Reply{"", 0, false})) << "nothing read, no terminator";
}

TEST_F(RequestTest, BufferReadsArePagesOfAtMost125) {
  ReportRamp(0, 1000, 200);
  ASSERT_EQ(Ask("interpolate 1000 1199 Ferolt_14_0117"), Number(1));
  // 125 samples of 16 bytes are the 2000 bytes of a full page.
  EXPECT_EQ(Ask("buffer_id_read 1 0 125").bytes.size(), 2000u);
  EXPECT_EQ(Ask("buffer_id_read 1 75 125").bytes.size(), 2000u) << "up to the last sample";
  // A count above 125 is refused with its own text, before the generic "fail" of a range the
  // buffer does not have.
  auto [too_many, out] = AskCapturing("buffer_id_read 1 0 126");
  EXPECT_EQ(too_many, kERROR);
  EXPECT_EQ(out, "too small buffer for buffer_id_read\nbuffer_id_read 1 0 126\n");
  // The count fits a page here, but 100 + 101 = 201 passes the 200 samples of the buffer.
  std::tie(too_many, out) = AskCapturing("buffer_id_read 1 100 101");
  EXPECT_EQ(too_many, kERROR);
  EXPECT_EQ(out, "fail\nbuffer_id_read 1 100 101\n");
}

TEST_F(RequestTest, FailedRequestsPrintTheirTextAndAnswerError) {
  ReportRamp(0, 1000, 5);
  // Buffer 1 must exist, so that the reads of it below fail by their index or missing arguments
  // and not by the id.
  ASSERT_EQ(Ask("interpolate 1000 1004 Ferolt_14_0117"), Number(1));
  struct Case {
    std::string request;
    std::string printed;
  };
  // The printed text is compared in full. The reason, if there is one, comes first and the request
  // follows on its own line; destroying an unknown id prints the reason alone.
  const Case cases[] = {
      {"interpolate 0 10 Nope", "can't find history with name \"Nope\"\ninterpolate 0 10 Nope\n"},
      {"buffer_id_lenght 7",
       "buffer_id_lenght: can't find query_buf with id = 7\n"
       "buffer_id_lenght 7\n"},
      {"buffer_id_read 7 0 1",
       "buffer_id_read: can't find query_buf with id = 7\n"
       "buffer_id_read 7 0 1\n"},
      {"buffer_id_read 1 -1 2", "fail\nbuffer_id_read 1 -1 2\n"},
      {"buffer_id_destroy 7", "buffer_id_destroy: can't find query_buf with id = 7\n"},
      // Arguments that do not all convert: the request is refused with its text alone.
      {"interpolate", "interpolate\n"},
      {"interpolate 0 x Ferolt_14_0117", "interpolate 0 x Ferolt_14_0117\n"},
      {"interpolate 0 10", "interpolate 0 10\n"},
      {"buffer_id_lenght", "buffer_id_lenght\n"},
      {"buffer_id_lenght one", "buffer_id_lenght one\n"},
      {"buffer_id_read 1 0", "buffer_id_read 1 0\n"},
      {"buffer_id_destroy", "buffer_id_destroy\n"},
      {"buffer_id_destroy x1", "buffer_id_destroy x1\n"},
      {"delete_old_files", "delete_old_files\n"},
      {"delete_old_files soon", "delete_old_files soon\n"},
      // Range ends that are no finite number select nothing sound.
      {"interpolate nan nan Ferolt_14_0117",
       "interpolate: the range ends must be finite numbers\ninterpolate nan nan Ferolt_14_0117\n"},
      {"interpolate 0 nan Ferolt_14_0117",
       "interpolate: the range ends must be finite numbers\ninterpolate 0 nan Ferolt_14_0117\n"},
      {"interpolate -inf 1004 Ferolt_14_0117",
       "interpolate: the range ends must be finite "
       "numbers\ninterpolate -inf 1004 Ferolt_14_0117\n"},
      {"interpolate 1000 inf Ferolt_14_0117",
       "interpolate: the range ends must be finite numbers\ninterpolate 1000 inf Ferolt_14_0117\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    auto [reply, out] = AskCapturing(c.request);
    EXPECT_EQ(reply, kERROR);
    EXPECT_EQ(out, c.printed);
  }
  EXPECT_EQ(LiveBuffers(), 1) << "no failed request destroyed a buffer";
  EXPECT_EQ(Ask("buffer_id_lenght 1"), Number(5));
}

TEST_F(RequestTest, MissingArgumentsNeverReuseAnEarlierRequest) {
  ReportRamp(0, 1000, 5);
  ASSERT_EQ(Ask("interpolate 1000 1004 Ferolt_14_0117"), Number(1));
  // With a second buffer the ids 1 and 2 are both in use, so a request that fell back on earlier
  // arguments would find a buffer and succeed.
  ASSERT_EQ(Ask("interpolate 1000 1004 Ferolt_14_0117"), Number(2));
  ASSERT_EQ(Ask("buffer_id_lenght 2"), Number(5));
  CaptureStdout();
  EXPECT_EQ(Ask("buffer_id_lenght"), kERROR) << "not the length of buffer 2";
  EXPECT_EQ(Ask("buffer_id_read 2"), kERROR);
  // With the shared id still 0 from the start, a bare destroy would have taken every buffer.
  EXPECT_EQ(Ask("buffer_id_destroy"), kERROR);
  GetCapturedStdout();
  // Both buffers are still there, so the bare destroy took neither id 0 nor an earlier id.
  EXPECT_EQ(LiveBuffers(), 2);
}

TEST_F(RequestTest, RequestWordsMatchByPrefix) {
  ReportRamp(0, 1000, 5);
  ASSERT_EQ(Ask("start_new_file"), kEOK);
  ReportRamp(0, 2000, 3);
  // The samples at 2000 are added to the day's file, which brings it to 5 + 3 = 8.
  EXPECT_EQ(Ask("flushall please"), kEOK) << "taken as flush";
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 8u);
  ASSERT_EQ(Ask("interpolate 1000 1004 Ferolt_14_0117"), Number(1));
  // The number is found right behind the word, without a space.
  EXPECT_EQ(Ask("buffer_id_lenght1"), Ask("buffer_id_lenght 1"));
  // Recognised as start_new_file and refused because today's file exists; an unknown word would be
  // answered "Unsupported" instead.
  EXPECT_EQ(Ask("start_new_files"), kERROR) << "start_new_file, same day";
}

// The word a request is carried out as, which the historian's check of other users' requests
// asks: every text that runs as delete_old_files names it, whatever follows the word.
TEST(RequestWord, IsTheWordTheRequestRunsAs) {
  // The word must stand complete at the very start: one letter short or a leading space gives
  // null. A zero byte ends the text, so what stands behind "flush" does not change the answer.
  struct Case {
    std::string text;
    const char *word;
  } const cases[] = {
      {"delete_old_files 1e12", hs::kWordDeleteOldFiles},
      {"delete_old_files1e12", hs::kWordDeleteOldFiles},
      {"delete_old_files\t5", hs::kWordDeleteOldFiles},
      {"delete_old_filesx", hs::kWordDeleteOldFiles},
      {"delete_old_files", hs::kWordDeleteOldFiles},
      {"delete_old_file 5", nullptr},
      {" delete_old_files 5", nullptr},
      {std::string("flush\0delete_old_files 5", 24), hs::kWordFlush},
      {"flushall please", hs::kWordFlush},
      {"buffer_id_lenght1", hs::kWordLength},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The length leaves the terminator out, so the word has to be matched within the given bytes.
    const char *word = request_word(c.text.data(), static_cast<int32_t>(c.text.size()));
    // This comparison takes two null pointers as equal, which is how the cases without a word
    // pass.
    EXPECT_STREQ(word, c.word);
  }
}

TEST_F(RequestTest, InterpolateReadsTheNameWithAWidth) {
  const std::string name(3000, 'x');
  // The name is cut to 1999 characters when it is read from the request, so a longer one cannot
  // overrun its buffer; the cut name is then looked up and not found.
  auto [reply, out] = AskCapturing("interpolate 0 10 " + name);
  EXPECT_EQ(reply, kERROR);
  EXPECT_THAT(out, HasSubstr("can't find history with name \"" + std::string(1999, 'x') + "\"\n"));
  EXPECT_THAT(out, testing::EndsWith(name + "\n")) << "then the whole request";
}

TEST_F(RequestTest, RequestWithoutTerminatorIsCutAtItsLength) {
  ReportRamp(0, 1000, 5);
  ASSERT_EQ(Ask("interpolate 1000 1004 Ferolt_14_0117"), Number(1));
  const std::string text = "buffer_id_lenght 12";
  // Without its last byte the text asks for buffer 1, which holds 5 samples. Had the byte been
  // read all the same, the id would be 12 and the answer "ERROR".
  auto data = Exact(text, text.size() - 1);
  request_reply r = process_request(&set_, data.get(), static_cast<int32_t>(text.size() - 1));
  EXPECT_EQ(std::string(r.data, static_cast<size_t>(r.length)), std::string("5", 2));
  // The pointer is valid here, so the length of 0 alone makes the request empty.
  auto none = Exact("x", 1);
  r = process_request(&set_, none.get(), 0);
  EXPECT_EQ(r.status, 1) << "an empty request is unsupported";
}

TEST_F(RequestTest, DestroyIdZeroTakesEveryBuffer) {
  // Id 0 succeeds with no buffer to take, whereas an unknown id is an error.
  EXPECT_EQ(Ask("buffer_id_destroy 0"), kEOK) << "none there";
  // kB has no samples, but each request still makes a buffer with an id.
  for (int i = 1; i <= 3; i++) ASSERT_EQ(Ask("interpolate 0 10 Ferolt_14_0502"), Number(i));
  ASSERT_EQ(Ask("buffer_id_destroy 2"), kEOK);
  EXPECT_EQ(LiveBuffers(), 2);
  EXPECT_EQ(Ask("buffer_id_destroy 0"), kEOK);
  EXPECT_EQ(LiveBuffers(), 0);
}

// Id 0 takes the requester's own buffers, never another client's.
TEST_F(RequestTest, DestroyIdZeroTakesOnlyTheCallersBuffers) {
  struct Case {
    int32_t caller;
    std::vector<int32_t> left;  // owners of the buffers left, newest first
  };
  // Each round leaves the list 222, 111, 111 before the destroy, newest first. Caller 222 takes
  // the first, 111 the two others, and 333 owns none, so nothing goes.
  const Case cases[] = {{222, {111, 111}}, {111, {222}}, {333, {222, 111, 111}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caller);
    for (int32_t owner : {111, 111, 222}) {
      // The requester at the time of the request becomes the owner of the buffer, so it is changed
      // before each one.
      set_.requester = owner;
      ASSERT_NE(Ask("interpolate 0 10 Ferolt_14_0502"), kERROR);
    }
    set_.requester = c.caller;
    EXPECT_EQ(Ask("buffer_id_destroy 0"), kEOK);
    std::vector<int32_t> left;
    for (query_buf *q = set_.qbuf_list; q != nullptr; q = q->older) left.push_back(q->owner);
    EXPECT_EQ(left, c.left);
    while (set_.qbuf_list != nullptr) query_buf_remove_id(&set_, set_.qbuf_list->id);
  }
}

// The buffers of a process that is gone are released: by the periodic work, and before a new
// buffer would pass the limit of memory all buffers hold together, beyond which the request
// answers "ERROR".
TEST_F(RequestTest, BuffersOfGoneProcessesAreReleasedAndAllAreBounded) {
  ReportRamp(0, 1000, 10);  // 10 samples, 1 s apart: a buffer of 10 (160 bytes)
  pid_t child = fork();
  // _exit ends the child at once, without the exit handlers it copied from the test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  set_.requester = child;
  ASSERT_EQ(Ask("interpolate 1000 1009 Ferolt_14_0117"), Number(1));
  set_.requester = getpid();
  ASSERT_EQ(Ask("interpolate 1000 1009 Ferolt_14_0117"), Number(2));
  // Both buffers count, as the child has not been waited for and its process id still exists.
  EXPECT_EQ(set_.qbuf_bytes, 2 * 160);
  int status = 0;
  // The wait frees the child's process id; only then can the periodic work find its owner gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  historian_tick(&set_, time(nullptr));
  EXPECT_EQ(LiveBuffers(), 1);
  EXPECT_EQ(set_.qbuf_list->owner, getpid());
  EXPECT_EQ(set_.qbuf_bytes, 160);

  // Room for two buffers: a third is refused, and taken once one is destroyed.
  set_.settings.query_memory = 2 * 160;
  // This brings the total to exactly the limit of 320, which is still allowed.
  ASSERT_EQ(Ask("interpolate 1000 1009 Ferolt_14_0117"), Number(3));
  // A third buffer would make 480 bytes. Both owners are alive, so nothing can be released to make
  // room.
  auto [reply, out] = AskCapturing("interpolate 1000 1009 Ferolt_14_0117");
  EXPECT_EQ(reply, kERROR);
  EXPECT_THAT(out, HasSubstr("interpolate: the query buffers hold 320 bytes"));
  EXPECT_EQ(LiveBuffers(), 2);
  ASSERT_EQ(Ask("buffer_id_destroy 3"), kEOK);
  // The refused request used up no id, so 4 follows 3.
  EXPECT_EQ(Ask("interpolate 1000 1009 Ferolt_14_0117"), Number(4));
  // A smaller range still fits where a whole one would not.
  set_.settings.query_memory = 2 * 160 + 32;
  // The range holds the sample at 1000 and its value held to 1000.5: two samples, 32 bytes, which
  // fill the new limit of 352 exactly.
  EXPECT_EQ(Ask("interpolate 1000 1000.5 Ferolt_14_0117"), Number(5));
  EXPECT_EQ(set_.qbuf_bytes, 2 * 160 + 32);
}

// The status request: totals, then each point that refused samples.
TEST_F(RequestTest, StatusCountsRecordedAndRefusedSamplesAndBuffers) {
  ReportRamp(0, 1000, 3);
  ASSERT_EQ(Ask("start_new_file"), kEOK);  // the files hold up to 1002 now
  CaptureStdout();
  // The times 900 and 901 lie before 1002, the last time in the files, so both are refused and the
  // recorded count stays at 3.
  ReportRamp(0, 900, 2);                                                               // late
  Report(Record(kB, PT_REAL, 1, static_cast<uint32_t>(time(nullptr)) + 3600) + '\0');  // future
  GetCapturedStdout();
  ASSERT_EQ(Ask("interpolate 1000 1002 Ferolt_14_0117"), Number(1));
  // The one buffer holds 3 samples of 16 bytes, hence 48. kC refused nothing and has no line of
  // its own. The dropped count is unknown because no queue name has been set.
  const std::string want =
      "points 3\nrecorded 3\nrefused_late 2\nrefused_future 1\nquery_buffers 1\n"
      "query_buffer_bytes 48\n"
      "query_memory 1073741824\nday_rollover on\npoint_server_dropped unknown\n"
      "refused Ferolt_14_0117 2 0\n"
      "refused Ferolt_14_0502 0 1\n";
  EXPECT_EQ(Ask("status"), (Reply{std::string(want.c_str(), want.size() + 1), 0, false}));
  EXPECT_EQ(Ask("buffer_id_lenght 1"), Number(3)) << "the historian goes on";
}

// What the point servers dropped of the historian's reports, as their drops files in the node
// directory count it for the historian's queue: a number, or "unknown" shown plainly.
TEST_F(RequestTest, StatusShowsWhatThePointServersDroppedOfItsQueue) {
  const std::string h = "(vxdrops 1)\n";
  struct Case {
    const char *what;
    const char *queue;
    std::vector<std::pair<std::string, std::string>> files;
    const char *shown;
    const char *said;  // on standard output
  } const cases[] = {
      {"no drops file", "sc/wait42", {}, "0", ""},
      {"its count beside another queue's",
       "sc/wait42",
       {{"vxserver-default.drops", h + "(dropped \"sc/wait42\" 7)\n(dropped \"sc/wait9\" 3)\n"}},
       "7",
       ""},
      {"two domains",
       "sc/wait42",
       {{"vxserver-default.drops", h + "(dropped \"sc/wait42\" 7)\n"},
        {"vxserver-b.drops", h + "(dropped \"sc/wait42\" 5)\n"}},
       "12",
       ""},
      {"a garbled file",
       "sc/wait42",
       {{"vxserver-default.drops", h + "(dropped"}},
       "unknown",
       "drops are unknown: "},
      {"no queue of its own", "", {{"vxserver-default.drops", h}}, "unknown", ""},
  };
  const char *saved = getenv("QUORLOG_NODE_DIR");
  // The text is copied because setenv may invalidate what getenv returned; afterwards the pointer
  // is only tested for null.
  const std::string before = saved != nullptr ? saved : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps the files of one case from being counted in the next.
    TempDir node("ql-node");
    setenv("QUORLOG_NODE_DIR", node.path().c_str(), 1);
    for (const auto &[name, text] : c.files)
      store_test::WriteBytes(node / name, text.data(), text.size(), false);
    snprintf(set_.queue_name, sizeof set_.queue_name, "%s", c.queue);
    CaptureStdout();
    const Reply r = Ask("status");
    const std::string said = GetCapturedStdout();
    // The line breaks on both sides pin the whole value, so that 7 would not pass for 70.
    EXPECT_THAT(r.bytes, HasSubstr("\nday_rollover on\npoint_server_dropped " +
                                   std::string(c.shown) + "\n"));
    EXPECT_THAT(said, HasSubstr(c.said));
  }
  if (saved != nullptr) {
    setenv("QUORLOG_NODE_DIR", before.c_str(), 1);
  } else {
    unsetenv("QUORLOG_NODE_DIR");
  }
}

TEST_F(RequestTest, FlushOrsTheHistoriesAndGoesOnAfterAFailure) {
  ASSERT_EQ(Ask("start_new_file"), kEOK);
  ReportRamp(0, 1000, 3);
  ReportRamp(1, 1000, 4);
  EXPECT_EQ(Ask("flush"), kEOK);
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 3u);
  EXPECT_EQ(ReadSamples(TodayPath(kB)).size(), 4u);
  // kC has today's file in its list since start_new_file, but nothing is created on disk before
  // there are samples to write.
  EXPECT_EQ(FileSize(TodayPath(kC)), -1) << "nothing in memory, nothing written";

  // kA's current file cannot be opened for writing (a directory took its name).
  ASSERT_EQ(remove(TodayPath(kA).c_str()), 0);
  // A directory cannot be opened for writing even by root, so the failure does not depend on who
  // runs the tests.
  ASSERT_EQ(mkdir(TodayPath(kA).c_str(), 0755), 0);
  ReportRamp(0, 2000, 2);
  ReportRamp(1, 2000, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ask("flush"), kERROR);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Memory(0).size(), 2u) << "kept in memory";
  // kB comes after kA in the set, so its 4 + 2 samples show that the failure did not end the loop.
  EXPECT_EQ(ReadSamples(TodayPath(kB)).size(), 6u) << "the next history is still flushed";
}

TEST_F(RequestTest, StartNewFileOrsTheHistories) {
  // Only kB gets a file here, so the request below fails for one history and succeeds for the
  // others.
  ASSERT_EQ(start_new_file(H(1)), 0);
  ReportRamp(0, 1000, 3);
  EXPECT_EQ(Ask("start_new_file"), kERROR) << "kB has today's file already";
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 3u) << "the others still started theirs";
  EXPECT_EQ(Names(H(2)->file_list), std::vector<std::string>{Today(kC)});
  // By now all three have today's file, so a second start has none left to succeed for.
  ReportRamp(0, 2000, 2);
  EXPECT_EQ(Ask("start_new_file"), kERROR) << "same day: every history refuses";
  EXPECT_EQ(Memory(0).size(), 2u) << "and memory stays where it was";
  EXPECT_EQ(Names(H(0)->file_list), std::vector<std::string>{Today(kA)});
}

TEST_F(RequestTest, DeleteOldFilesOrsTheHistories) {
  // Each point has an old file before today's current one.
  for (int i = 0; i < 3; i++) {
    file_entry *e = file_list_append(H(i)->file_list, OldName(i).c_str());
    // The entry repeats the first and last sample written to the file below, so list and disk
    // agree.
    e->beg_pt = {10, 1};
    e->end_pt = {12, 1};
    store_test::WriteSamples(OldPath(i), {{10, 1}, {12, 1}});
  }
  ReportRamp(0, 1000, 3);
  ReportRamp(1, 1000, 3);
  ASSERT_EQ(Ask("start_new_file"), kEOK);
  // The old files end at 12, which is not before 0.
  ASSERT_EQ(Ask("delete_old_files 0"), kEOK);
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 3u) << "a cut-off of 0 deletes nothing";

  // A directory that is not empty took the name of kC's old file: its removal fails.
  ASSERT_EQ(remove(OldPath(2).c_str()), 0);
  ASSERT_EQ(mkdir(OldPath(2).c_str(), 0755), 0);
  store_test::WriteBytes(OldPath(2) + "/x", "x", 1, false);
  // The cut-off lies after every sample, those of the current files included, so what remains is
  // kept for being current and not for its age.
  auto [reply, out] = AskCapturing("delete_old_files 1e12");
  EXPECT_EQ(reply, kERROR);
  EXPECT_EQ(out, "Error removing " + OldPath(2) + "\n");
  EXPECT_EQ(FileSize(OldPath(0)), -1);
  EXPECT_EQ(FileSize(OldPath(1)), -1);
  // The current files stay: the points append to them.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(Names(H(i)->file_list), std::vector<std::string>{Today(H(i)->point_name)});
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 3u);
  // A file that could not be removed stays in the list, so a later request can try again.
  EXPECT_EQ(Names(H(2)->file_list), (std::vector<std::string>{OldName(2), Today(kC)}));

  // Once the directory is gone, every old file is, and the current ones stay.
  ASSERT_EQ(remove((OldPath(2) + "/x").c_str()), 0);
  ASSERT_EQ(remove(OldPath(2).c_str()), 0);
  // Succeeds now that kC's old name is gone from the disk: a file that is already missing does not
  // make the request fail.
  EXPECT_EQ(Ask("delete_old_files 4000.5"), kEOK);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Names(H(i)->file_list), std::vector<std::string>{Today(H(i)->point_name)});
}

TEST_F(RequestTest, UnsupportedRequestFlushesAndEndsTheProcess) {
  ASSERT_EQ(Ask("start_new_file"), kEOK);
  ReportRamp(0, 1000, 7);
  // Words are matched with their case and from the first byte, and "buffer_id" is only the
  // beginning of known words. The first text already writes the 7 samples; the others find memory
  // empty and get the same answer.
  for (const char *text : {"statistics", "", "Flush", " flush", "buffer_id"}) {
    SCOPED_TRACE(text);
    auto [reply, out] = AskCapturing(text);
    // The one reply here with status 1 and the end flag set; the 12 bytes are the word and its
    // terminator.
    EXPECT_EQ(reply, (Reply{std::string("Unsupported", 12), 1, true}));
    EXPECT_EQ(out, "Unsupported SYNC message\n");
  }
  EXPECT_EQ(ReadSamples(TodayPath(kA)).size(), 7u) << "memory reached the disk first";
  EXPECT_EQ(Memory(0).size(), 0u);
}

TEST(ForeignMessage, IsAnsweredUnsupported) {
  request_reply r = process_foreign();
  EXPECT_EQ(std::string(r.data, static_cast<size_t>(r.length)), std::string("Unsupported", 12));
  // The text is the same as for an unsupported request, but the process goes on.
  EXPECT_FALSE(r.end_process);
}

}  // namespace
