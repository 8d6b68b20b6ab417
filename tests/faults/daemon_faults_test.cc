// The running historian under a disk that refuses writes, data files damaged before its start,
// and hostile input through its channel and its queue.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "filestore/store_test_util.h"
#include "points/pt_parse.h"
#include "tests/faults/fault_node.h"

namespace faults {
namespace {

constexpr double kRate = 200;  // point server steps per second
constexpr uint32_t kSeed = 1304;
constexpr int kHostileRequests = 1500;
constexpr int kHostileReports = 1500;
constexpr int kReportType = 8;

// Real time from now on whose passing the test waits out: only for samples to arrive.
void Ingest(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class DaemonFaults : public FaultNode {
 protected:
  // The whole samples of every data file, to compare with later.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const char *p : kPoints)
      for (const std::string &f : DataFiles(p)) files[f] = WholeSamples(f);
    return files;
  }
  // Starts the point server and the historian, connects `client`, records for 0.3 s, flushes
  // and keeps in *before what the data files then hold.
  void RecordAndFlush(Client *client, std::map<std::string, std::string> *before) {
    StartPointServer(kRate);
    ASSERT_TRUE(historian_.Start()) << historian_.log();
    ASSERT_TRUE(client->Connect());
    Ingest(300);
    ASSERT_EQ(client->Text("flush"), "EOK");
    *before = Snapshot();
  }
  // After room returned and a flush succeeded: every file begins with what it held before,
  // holds whole samples in time order, and no gap is wider than the point server's own steps
  // (memory held all of the refused time).
  void ExpectNothingLostOrDamaged(const std::map<std::string, std::string> &before) {
    for (const auto &[path, bytes] : before)
      EXPECT_EQ(WholeSamples(path).substr(0, bytes.size()), bytes) << path;
    for (const char *p : kPoints) {
      for (const std::string &f : DataFiles(p))
        EXPECT_EQ(std::filesystem::file_size(f) % kSampleSize, 0u) << f;
      std::vector<sample> s = OnDisk(p);
      double widest = 0;
      for (size_t i = 1; i < s.size(); i++) {
        ASSERT_LE(s[i - 1].t, s[i].t) << p;
        widest = std::max(widest, s[i].t - s[i - 1].t);
      }
      EXPECT_LT(widest, 0.25) << p;
    }
  }
  bool SetFileLimit(rlim_t bytes) {
    rlimit lim{};
    if (prlimit(historian_.pid(), RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
    lim.rlim_cur = bytes;
    return prlimit(historian_.pid(), RLIMIT_FSIZE, &lim, nullptr) == 0;
  }
};

// Histories on a file system that refuses every write (a file size limit of one byte on the
// running historian). Flushes answer "ERROR" with the reason printed, queries go on, and when
// room returns the next flush writes everything memory kept: nothing lost, nothing damaged.
TEST_F(DaemonFaults, FullDiskKeepsServingAndWritesAgainWhenRoomReturns) {
  Client client;
  std::map<std::string, std::string> before;
  ASSERT_NO_FATAL_FAILURE(RecordAndFlush(&client, &before));

  ASSERT_TRUE(SetFileLimit(1));
  Ingest(300);
  EXPECT_EQ(client.Text("flush"), "ERROR");
  EXPECT_EQ(client.Text("flush"), "ERROR");
  std::vector<sample> recent;
  ASSERT_TRUE(client.Fetch(kPoints[0], Now() - 0.2, Now(), &recent));
  EXPECT_GT(recent.size(), 10u);
  EXPECT_TRUE(historian_.Alive());
  EXPECT_TRUE(historian_.Said(": File too large\n")) << historian_.log();

  ASSERT_TRUE(SetFileLimit(RLIM_INFINITY));
  EXPECT_EQ(client.Text("flush"), "EOK");
  ExpectNothingLostOrDamaged(before);
  EXPECT_EQ(historian_.Stop(), 0);
}

// A small file system that fills up (a tmpfs of 512 kB, which needs root; skipped otherwise):
// writes fail with ENOSPC, cut short inside a sample. The same promises as above, and the torn
// sample at a file's end is overwritten once room returns.
TEST_F(DaemonFaults, SmallFileSystemThatFillsUpLosesNothingWhenRoomReturns) {
  std::filesystem::create_directories(hist_);
  if (geteuid() != 0 || mount("tmpfs", hist_.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{hist_};
  Client client;
  std::map<std::string, std::string> before;
  ASSERT_NO_FATAL_FAILURE(RecordAndFlush(&client, &before));

  // Fill what is left, with an odd size so that the last writes of the historian are cut.
  const std::string filler = hist_ + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string chunk(4093, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  // The files still grow into the pages they were given; a flush fails once those are full.
  std::string answer;
  for (auto deadline = Clock::now() + std::chrono::seconds(20);
       (answer = client.Text("flush")) == "EOK" && Clock::now() < deadline;)
    Ingest(50);
  ASSERT_EQ(answer, "ERROR");
  std::vector<sample> recent;
  Ingest(100);
  ASSERT_TRUE(client.Fetch(kPoints[0], Now() - 0.2, Now(), &recent));
  EXPECT_GT(recent.size(), 10u);
  EXPECT_TRUE(historian_.Said(": No space left on device\n")) << historian_.log();

  std::filesystem::remove(filler);
  EXPECT_EQ(client.Text("flush"), "EOK");
  ExpectNothingLostOrDamaged(before);
  EXPECT_EQ(historian_.Stop(), 0);
}

// Data files damaged before the start, then random, truncated and oversized requests, raw
// messages with and without a header, and point reports with random, cut and damaged records
// through the queue, between valid ones. The historian answers every request, keeps every valid
// sample, says what it refused, and ends only on an unsupported request, after writing memory.
TEST_F(DaemonFaults, HostileInputIsAnsweredOrRefusedAndNoValidSampleIsLost) {
  const char *point = kPoints[0], *decoy = kPoints[1];
  std::string dir = PointDir(point);
  std::filesystem::create_directories(dir);
  store_test::WriteBytes(dir + "/" + point + ".20200101.dat", "8 bytes!", 8, false);
  std::vector<sample> torn = store_test::Ramp(1000, 100);
  store_test::WriteSamples(dir + "/" + point + ".20200102.dat", torn);
  store_test::WriteBytes(dir + "/" + point + ".20200102.dat", "torn!", 5, true);
  std::vector<sample> nan_first = store_test::Ramp(2000, 10);
  nan_first[0].t = std::nan("");
  store_test::WriteSamples(dir + "/" + point + ".20200103.dat", nan_first);

  StartPointServer(0);
  ASSERT_TRUE(historian_.Start()) << historian_.log();
  EXPECT_TRUE(historian_.Said("wrong file size --> " + std::string(point))) << historian_.log();
  EXPECT_TRUE(historian_.Said("end_pt.t < beg_pt.t --> " + std::string(point)));
  Client client;
  ASSERT_TRUE(client.Connect());
  std::vector<sample> old;
  ASSERT_TRUE(client.Fetch(point, 1000, 1099, &old));
  old.resize(std::min(old.size(), torn.size()));  // then the first sample after the range
  EXPECT_EQ(old, torn);

  std::mt19937 rng(kSeed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char *words[] = {"interpolate", "buffer_id_lenght", "buffer_id_read", "buffer_id_destroy",
                         "flush",       "start_new_file"};
  const std::string valid_requests[] = {"interpolate 0 2e9 Ferolt_14_0117", "buffer_id_lenght 1",
                                        "buffer_id_read 1 0 125", "buffer_id_destroy 1"};
  const std::string alphabet = " \t-+.e0123456789xyz_Ferolt14()\"\\%s%n";
  const double base = std::floor(Now()) + 1000;  // after every sample the point server gives
  std::vector<sample> valid;
  int queued = 0;
  auto queue = [&](const std::string &data) {
    // A full queue refuses the write: the sender waits for room, as the point server does.
    for (int tries = 0; !client.Queue(kReportType, data); tries++) {
      ASSERT_EQ(errno, EAGAIN);
      ASSERT_LT(tries, 10000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queued++;
  };

  for (int i = 0; i < kHostileRequests + kHostileReports; i++) {
    SCOPED_TRACE("item " + std::to_string(i));
    if (i % 2 == 0) {
      std::string req, reply;
      int status = -1;
      switch (pick(4)) {
        case 0:
          req = words[pick(std::size(words))];
          for (size_t n = pick(48); n > 0; n--) req += alphabet[pick(alphabet.size())];
          break;
        case 1: {
          const std::string &v = valid_requests[pick(std::size(valid_requests))];
          req = v.substr(0, std::max<size_t>(5, pick(v.size() + 1)));
          if (req.compare(0, 5, "inter") == 0 && req.size() < 11) req = "interpolate";
          if (req.compare(0, 5, "buffe") == 0 && req.size() < 17) req = "buffer_id_destroy";
          break;
        }
        case 2:
          req = std::string(words[pick(std::size(words))]) + " " +
                std::string(10000 + pick(60000), '7');
          break;
        default: {
          // Without a header, or with one whose length claims more than was sent.
          std::string raw;
          if (pick(2)) {
            raw = std::string("\x01\x17", 2) + std::string(20, '\0');
            raw[4] = '\xff';
            raw[5] = '\xff';
            raw += "flush";
          } else {
            raw.push_back(static_cast<char>(2 + pick(250)));
            for (size_t n = pick(200); n > 0; n--) raw += static_cast<char>(pick(256));
          }
          ASSERT_TRUE(client.SendRaw(raw.data(), static_cast<int>(raw.size()), &reply));
          if (raw[0] != '\x01') {
            EXPECT_EQ(reply.substr(0, 12), std::string("Unsupported", 12));
          }
          continue;
        }
      }
      ASSERT_TRUE(client.Ask(req, &reply, &status)) << req << ": " << strerror(errno);
      EXPECT_EQ(status, 0) << req;
      EXPECT_FALSE(reply.empty()) << req;
    } else {
      std::string data;
      switch (pick(5)) {
        case 0:
          for (size_t n = 1 + pick(200); n > 0; n--) data += static_cast<char>(pick(256));
          break;
        case 1:
          data = pick(2) ? "bp" : "hp";
          for (size_t n = pick(120); n > 0; n--) data += static_cast<char>(pick(256));
          break;
        case 2: {
          std::string full = ReportRecord(decoy, base + i, i, PT_FORMAT_TEXT << pick(3));
          data = full.substr(0, pick(full.size()));
          break;
        }
        case 3:
          data = ReportRecord(decoy, base + i, i, PT_FORMAT_TEXT << pick(3));
          data[pick(data.size())] = static_cast<char>(pick(256));
          break;
        default:
          for (int k = static_cast<int>(pick(5)); k >= 0; k--) {
            sample s{base + valid.size() * 0.001, static_cast<double>(pick(1000000))};
            data += ReportRecord(point, s.t, s.v, PT_FORMAT_TEXT << pick(3));
            valid.push_back(s);
          }
      }
      queue(data + '\0');
    }
  }
  ASSERT_GT(valid.size(), 500u);

  // Every valid sample is served; the queue is read in order, so a request after the last
  // write sees them all once the historian has taken its queue in.
  std::vector<sample> got;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  do {
    // Without what stands before the valid samples, and without the hold sample that bridges
    // the gap to them (it has the time of the first one).
    std::vector<sample> all;
    ASSERT_TRUE(client.Fetch(point, base, valid.back().t, &all));
    got.clear();
    for (size_t k = 0; k < all.size(); k++)
      if (all[k].t >= base && !(k + 1 < all.size() && all[k + 1].t == all[k].t))
        got.push_back(all[k]);
  } while (got.size() < valid.size() && Clock::now() < deadline);
  EXPECT_EQ(got, valid);
  EXPECT_TRUE(historian_.Said("refused point record at byte 0 of a "));
  EXPECT_TRUE(historian_.Alive());

  // An unsupported request ends the process after its reply, with memory written out first.
  std::string reply;
  int status = 0;
  ASSERT_TRUE(client.Ask("statistics", &reply, &status));
  EXPECT_EQ(reply, std::string("Unsupported", 12));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(historian_.Wait(), 255);
  std::vector<sample> disk = OnDisk(point);
  disk.erase(
      std::remove_if(disk.begin(), disk.end(), [&](const sample &s) { return !(s.t >= base); }),
      disk.end());
  EXPECT_EQ(disk, valid);
}

}  // namespace
}  // namespace faults
