// qlforward's sender against a receiver of the test's own: the protocol's headers and body,
// retries while the receiver fails, and refusals split down to the refused samples.
#include "forward/fw_sender.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "prom/pm_remote.h"
#include "tests/support/ts_temp_dir.h"

namespace {

// A remote-write receiver that fails its first `failures` requests with 503, refuses with 400
// every request holding a NaN value, and otherwise keeps what it got.
class Receiver {
 public:
  // The port is bound here on the constructing thread, so port_ is set before a caller can ask for
  // it. Only the blocking listen loop moves to thread_.
  explicit Receiver(int failures) : failures_(failures) {
    server_.Post("/api/v1/write", [this](const httplib::Request &req, httplib::Response &res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_++;
      // Checked ahead of the 503 branch so that failed attempts count too. The flag is sticky: one
      // request with a wrong header keeps it false for good.
      headers_ok_ = headers_ok_ && req.get_header_value("Content-Encoding") == "snappy" &&
                    req.get_header_value("Content-Type") == "application/x-protobuf" &&
                    req.get_header_value("X-Prometheus-Remote-Write-Version") == "0.1.0";
      if (failures_ > 0) {
        failures_--;
        res.status = 503;
        return;
      }
      std::vector<pm::WireSeries> series;
      std::string error;
      if (!pm::DecodeWriteRequest(req.body, &series, &error)) {
        res.status = 400;
        res.set_content(error, "text/plain");
        return;
      }
      // The whole request is scanned before anything is stored, so one NaN refuses its good
      // neighbours too and leaves no trace of them in got_. They arrive only if the sender sends
      // them again without the bad sample.
      for (const auto &s : series)
        for (const auto &p : s.samples)
          if (std::isnan(p.v)) {
            res.status = 400;
            res.set_content("out of order sample", "text/plain");
            return;
          }
      for (const auto &s : series) {
        EXPECT_EQ(s.labels.front().first, "__name__");
        // Keyed by timestamp alone, so a sample sent twice counts once, and samples of different
        // points must not share a time.
        for (const auto &p : s.samples) got_.insert(p.t_ms);
      }
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listen loop return, without which join() would wait forever. The join must
  // finish before the members that the handler uses are destroyed.
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the handler may still be inserting on a server
  // thread.
  std::set<int64_t> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  bool headers_ok() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_ok_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int failures_;
  int requests_ = 0;
  bool headers_ok_ = true;
  std::set<int64_t> got_;
};

// "__name__" comes first because the receiver checks the front label of each series.
pm::Labels LabelsOf(const std::string &point) {
  return {{"__name__", point}, {"point", point}};
}

// Runs the sender until the spool is empty (or a deadline).
void SendAll(fw::Spool *spool, int port, fw::SenderOptions options) {
  fw::Receiver r;
  std::string error;
  ASSERT_TRUE(fw::ParseReceiverUrl("http://127.0.0.1:" + std::to_string(port) + "/api/v1/write", &r,
                                   &error))
      << error;
  fw::Sender sender(spool, r, options, LabelsOf);
  std::thread t([&] { sender.Run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline turns a stuck sender into failed expectations in the caller instead of a hung
  // test.
  while (spool->Unsent() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sender.Stop();
  t.join();
}

TEST(Sender, EverySampleArrivesThroughFailuresAndRefusals) {
  ts::TempDir tmp("fw-sender");
  fw::Spool spool(tmp / "spool", 1'000'000);
  std::string error;
  ASSERT_TRUE(spool.Open(&error));
  const uint32_t a = spool.PointIndex("A"), b = spool.PointIndex("B");
  std::vector<fw::Record> records;
  for (int i = 0; i < 1000; ++i) {
    // Three samples the receiver refuses, among good ones of two points.
    const bool bad = i == 17 || i == 500 || i == 999;
    // Each record has its own time, 1000 + i, across both points. Record 17 is odd, so it goes to
    // B at 1017 with a NaN.
    records.push_back({i % 2 == 0 ? a : b, 1000 + i, bad ? NAN : static_cast<double>(i)});
  }
  ASSERT_TRUE(spool.Append(records, &error));
  Receiver receiver(3);
  fw::SenderOptions options;
  options.batch = 300;
  options.min_backoff = 0.01;
  options.max_backoff = 0.05;
  SendAll(&spool, receiver.port(), options);
  EXPECT_TRUE(receiver.headers_ok());
  const std::set<int64_t> got = receiver.got();
  // 1000 records less the three NaNs. 1017 is missing while its neighbour 1018 arrives, so a
  // refusal costs only the bad sample.
  EXPECT_EQ(got.size(), 997u);
  EXPECT_EQ(got.count(1017), 0u);
  EXPECT_EQ(got.count(1018), 1u);
  EXPECT_EQ(spool.counters().sent, 997);
  // Rejected samples also leave the spool: 997 sent and 3 rejected account for all 1000, hence
  // nothing unsent.
  EXPECT_EQ(spool.counters().rejected, 3);
  EXPECT_EQ(spool.Unsent(), 0);
}

TEST(Sender, ADeadReceiverKeepsEverythingSpooled) {
  ts::TempDir tmp("fw-sender");
  fw::Spool spool(tmp / "spool", 1'000'000);
  std::string error;
  ASSERT_TRUE(spool.Open(&error));
  ASSERT_TRUE(spool.Append({{spool.PointIndex("A"), 5, 1.0}}, &error));
  fw::Receiver r;
  ASSERT_TRUE(fw::ParseReceiverUrl("http://127.0.0.1:1/w", &r, &error));
  fw::SenderOptions options;
  options.min_backoff = 0.01;
  options.timeout = 1;
  fw::Sender sender(&spool, r, options, LabelsOf);
  std::thread t([&] { sender.Run(); });
  // A fixed wait, since the spool never empties here and SendAll would run to its full deadline.
  // The short backoff leaves room for at least two failed attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sender.Stop();
  t.join();
  EXPECT_GE(sender.failures(), 2);
  EXPECT_EQ(spool.Unsent(), 1);
  EXPECT_EQ(spool.counters().sent, 0);
  EXPECT_NE(sender.last_error().find("cannot be reached"), std::string::npos);
}

TEST(Sender, ReceiverUrls) {
  // For refused URLs the host, port and path are placeholders that are not compared. The accepted
  // ones show port 80 as the default, "/" for a missing path and IPv6 brackets stripped from the
  // host.
  const struct {
    const char *url;
    bool ok;
    const char *host;
    int port;
    const char *path;
  } kCases[] = {
      {"http://127.0.0.1:9090/api/v1/write", true, "127.0.0.1", 9090, "/api/v1/write"},
      {"http://store.example/api/v1/push", true, "store.example", 80, "/api/v1/push"},
      {"http://[::1]:9090/w", true, "::1", 9090, "/w"},
      {"http://h:1", true, "h", 1, "/"},
      {"https://h/w", false, "", 0, ""},
      {"h:9090/w", false, "", 0, ""},
      {"http://:9090/w", false, "", 0, ""},
      {"http://h:0/w", false, "", 0, ""},
      {"http://h:99999/w", false, "", 0, ""},
      {"http://h:x/w", false, "", 0, ""},
      {"http://[::1/w", false, "", 0, ""},
  };
  for (const auto &c : kCases) {
    fw::Receiver r;
    // Fresh for each case, so a message left by an earlier refusal cannot satisfy the check below.
    std::string error;
    EXPECT_EQ(fw::ParseReceiverUrl(c.url, &r, &error), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
  }
}

}  // namespace
