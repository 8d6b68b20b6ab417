// Hostile input to the historian's request handling: random, truncated and oversized request
// texts, and point reports in all three encodings mixed with random, truncated and damaged
// ones. Every request is answered in one of the protocol's forms, every valid sample is kept,
// and nothing is read or written out of bounds (run under the sanitizers in CI).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "filestore/store_test_util.h"
#include "historian/query.h"
#include "historian/request.h"
#include "points/pt_parse.h"
#include "tests/faults/fault_node.h"

using store_test::ReadSamples;
using store_test::TempDir;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int32_t kReport = 8;
const char *const kPoints[] = {"Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304"};
const char *const kWords[] = {
    "interpolate", "buffer_id_lenght", "buffer_id_read",  "buffer_id_destroy",
    "flush",       "start_new_file",   "delete_old_files"};
constexpr int32_t kForms[] = {PT_FORMAT_TEXT, PT_FORMAT_RAW, PT_FORMAT_HEX};

// Fixed seeds: a failure repeats exactly.
constexpr uint32_t kRequestSeed = 1301;
constexpr uint32_t kReportSeed = 1302;
constexpr int kRequests = 4000;
constexpr int kMessages = 3000;

bool StartsWithWord(const std::string &text) {
  const char *s = text.c_str();  // the handling cuts at the first zero byte
  for (const char *w : kWords)
    if (strncmp(s, w, strlen(w)) == 0) return true;
  return false;
}

class InputFaults : public testing::Test {
 protected:
  void SetUp() override {
    history_set_init(&set_, dir_.path().c_str(), 200);
    for (const char *p : kPoints) add_history(&set_, p);
    for (int32_t i = 0; i < set_.hist_count; i++) start_new_file(&set_.hist_list[i]);
  }
  void TearDown() override { history_set_release(&set_); }

  // Every sample history i holds, on disk and in memory, oldest first.
  std::vector<sample> Stored(int i) {
    history *h = &set_.hist_list[i];
    std::vector<sample> out;
    for (const file_entry *e = h->file_list->first; e != nullptr; e = e->newer)
      for (const sample &s : ReadSamples(h->file_list->dir + std::string("/") + e->filename))
        out.push_back(s);
    for (const sample_buf *b : {h->old_buf, h->new_buf})
      out.insert(out.end(), b->samples, b->samples + b->n_samples);
    return out;
  }

  TempDir dir_;
  history_set set_{};
};

// True when `want` appears in `have` in order (other samples may stand between).
bool IsSubsequence(const std::vector<sample> &want, const std::vector<sample> &have) {
  size_t k = 0;
  for (const sample &s : have)
    if (k < want.size() && s == want[k]) k++;
  return k == want.size();
}

// Whether `reply` is a well-formed answer to `request`; the reason when it is not.
std::string CheckReply(const std::string &request, const request_reply &r) {
  std::string bytes(r.data, static_cast<size_t>(r.length));
  if (!StartsWithWord(request)) {
    if (bytes != std::string("Unsupported", 12) || r.status != 1 || !r.end_process)
      return "not refused as unsupported";
    return "";
  }
  if (r.status != 0 || r.end_process) return "bad status";
  if (strncmp(request.c_str(), "buffer_id_read", 14) == 0 && bytes != std::string("ERROR", 6))
    return (bytes.size() % kSampleSize == 0 && bytes.size() <= 125 * kSampleSize) ? ""
                                                                                  : "bad samples";
  if (bytes.empty() || bytes.back() != '\0') return "text without terminator";
  std::string text = bytes.substr(0, bytes.size() - 1);
  if (text == "EOK" || text == "ERROR") return "";
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) return "";
  return "unexpected text";
}

// Requests of every kind: random bytes, a request word with random arguments, valid requests
// cut short, and oversized ones. The store keeps what it held; retention is asked only with
// cut-offs before every sample, so nothing may go.
TEST_F(InputFaults, RandomTruncatedAndOversizedRequestsAreAllAnswered) {
  history *h = &set_.hist_list[0];
  std::vector<sample> held;
  for (double t = 1000; t < 1500; t++) {
    add(h, {t, t / 2});
    held.push_back({t, t / 2});
  }
  const std::string valid[] = {"interpolate 900 1600 Ferolt_14_0117",
                               "buffer_id_lenght 1",
                               "buffer_id_read 1 0 125",
                               "buffer_id_read 1 100 50",
                               "buffer_id_destroy 1",
                               "flush",
                               "start_new_file",
                               "delete_old_files 999"};
  const std::string alphabet = " \t\n-+.e0123456789abcxyz_Ferolt14()\"\\%s%n";
  std::mt19937 rng(kRequestSeed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  int unsupported = 0;
  CaptureStdout();
  for (int i = 0; i < kRequests; i++) {
    std::string req;
    switch (pick(5)) {
      case 0:  // random bytes, zeros included
        for (size_t n = pick(80); n > 0; n--) req += static_cast<char>(pick(256));
        break;
      case 1: {  // a word other than retention, then random arguments
        req = kWords[pick(6)];
        for (size_t n = pick(48); n > 0; n--) req += alphabet[pick(alphabet.size())];
        break;
      }
      case 2: {  // a valid request cut short
        const std::string &v = valid[pick(std::size(valid))];
        req = v.substr(0, pick(v.size() + 1));
        break;
      }
      case 3: {  // oversized
        req = std::string(kWords[pick(6)]) + " " + std::string(20000 + pick(100000), '7');
        break;
      }
      default:
        req = valid[pick(std::size(valid))];
    }
    // The data as received: its bytes and a terminator, which a sender may also leave out.
    std::string data = req + (pick(2) ? std::string(1, '\0') : std::string());
    request_reply r = process_request(&set_, data.data(), static_cast<int32_t>(data.size()));
    std::string why = CheckReply(req, r);
    ASSERT_EQ(why, "") << "request " << i << ": " << testing::PrintToString(req);
    unsupported += r.end_process;
  }
  GetCapturedStdout();
  EXPECT_GT(unsupported, 0);

  request_reply r = process_request(&set_, "buffer_id_destroy 0", 20);
  EXPECT_EQ(std::string(r.data, r.length), std::string("EOK", 4));
  EXPECT_EQ(set_.qbuf_list, nullptr);
  EXPECT_EQ(Stored(0), held);
}

// Point reports as the queue delivers them: valid messages of one to many records in any of
// the three encodings, mixed with random bytes, binary prefixes followed by garbage, valid
// messages cut short or with a byte changed, and valid data under another message type. Every
// sample of a valid message is stored, in order.
TEST_F(InputFaults, HostileReportsNeverCostAValidSample) {
  std::mt19937 rng(kReportSeed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<sample> want[std::size(kPoints)];
  double next_t[std::size(kPoints)] = {1e6, 1e6, 1e6};
  // Decoys stand before the valid samples: a damaged decoy that still decodes is stored or
  // refused as late, and never stands after valid samples (which it would then make late).
  const double decoy_base = 1e3;
  double decoy_t = decoy_base;
  auto valid_message = [&](bool keep, int records) {
    std::string data;
    for (int k = 0; k < records; k++) {
      size_t p = pick(std::size(kPoints));
      double t = keep ? (next_t[p] += 0.25) : (decoy_t += 1);
      double v = static_cast<double>(pick(1000000)) / 8;
      data += faults::ReportRecord(kPoints[p], t, v, kForms[pick(3)]);
      if (keep) want[p].push_back({t, v});
    }
    return data;
  };

  CaptureStdout();
  for (int i = 0; i < kMessages; i++) {
    std::string data;
    int32_t type = kReport;
    switch (pick(7)) {
      case 0:
        for (size_t n = 1 + pick(200); n > 0; n--) data += static_cast<char>(pick(256));
        break;
      case 1:  // a binary prefix and garbage: a record that crosses the end or lies
        data = pick(2) ? "bp" : "hp";
        for (size_t n = pick(120); n > 0; n--) data += static_cast<char>(pick(256));
        break;
      case 2: {  // cut short
        std::string full = valid_message(false, 1 + static_cast<int>(pick(4)));
        data = full.substr(0, pick(full.size()));
        break;
      }
      case 3: {  // one byte changed
        data = valid_message(false, 1 + static_cast<int>(pick(3)));
        data[pick(data.size())] = static_cast<char>(pick(256));
        break;
      }
      case 4:  // valid data under another type
        data = valid_message(false, 2);
        type = 11;
        break;
      case 5:  // oversized: many records in one message
        data = valid_message(true, 100 + static_cast<int>(pick(200)));
        break;
      default:
        data = valid_message(true, 1 + static_cast<int>(pick(5)));
    }
    if (pick(2)) data += '\0';
    process_point_change(&set_, type, data.data(), static_cast<int32_t>(data.size()));
  }
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("refused point record at byte 0 of a "));

  for (size_t p = 0; p < std::size(kPoints); p++) {
    std::vector<sample> have = Stored(static_cast<int>(p));
    EXPECT_GT(want[p].size(), 1000u);
    EXPECT_TRUE(IsSubsequence(want[p], have)) << kPoints[p];
    // Only the damaged decoys may add samples, never more than were sent.
    EXPECT_LE(have.size(), want[p].size() + static_cast<size_t>(decoy_t - decoy_base))
        << kPoints[p];
  }
}

}  // namespace
