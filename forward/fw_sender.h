// qlforward's sender: takes batches from the spool, sends each as one remote-write request
// (protobuf WriteRequest, snappy, HTTP POST with the protocol's headers) and commits what the
// receiver took. A receiver that is down, slow or answers 5xx or 429 gets the same batch again
// after a backoff that doubles up to its limit; a 4xx refusal is split in halves until the
// refused samples are alone, and those are counted as rejected, so one bad sample never holds
// back or loses the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "forward/fw_spool.h"
#include "prom/pm_eval.h"

namespace fw {

struct Receiver {
  std::string host;
  int port = 80;
  std::string path = "/";
};
// http://HOST[:PORT][/PATH]; false with *error for anything else.
bool ParseReceiverUrl(const std::string &url, Receiver *out, std::string *error);

struct SenderOptions {
  size_t batch = 2000;       // samples per request at most
  double min_backoff = 0.1;  // seconds before the first retry
  double max_backoff = 30;   // seconds between retries at most
  double timeout = 10;       // seconds a request may take
};

class Sender {
 public:
  // `labels_of`: the labels of a point's series (sorted by name).
  Sender(Spool *spool, Receiver receiver, SenderOptions options,
         std::function<pm::Labels(const std::string &point)> labels_of)
      : spool_(spool),
        receiver_(std::move(receiver)),
        options_(options),
        labels_of_(std::move(labels_of)) {}

  // Sends until Stop; blocks.
  void Run();
  // Makes Run return after the request in flight (a backoff ends at once).
  void Stop();
  // New records are in the spool.
  void Wake();

  int64_t requests() const { return requests_; }
  int64_t failures() const { return failures_; }  // requests retried (down, 5xx, 429)
  std::string last_error();

 private:
  enum class Sent { kOk, kRefused, kRetry };
  // Posts records [first, first + n) of the batch as one request.
  Sent Post(const std::vector<Record> &records, size_t first, size_t n, std::string *error);
  // Sends records [first, first + n), splitting refusals; adds to *sent and *rejected. False
  // when the receiver must be retried: *done then tells how many leading records were handled.
  bool SendRange(const std::vector<Record> &records, size_t first, size_t n, int64_t *sent,
                 int64_t *rejected, size_t *done);
  // Waits `seconds` or until stopped or woken (when `wakeable`).
  void Wait(double seconds, bool wakeable);

  Spool *spool_;
  Receiver receiver_;
  SenderOptions options_;
  std::function<pm::Labels(const std::string &point)> labels_of_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, woken_ = false;
  std::string last_error_;
  std::atomic<int64_t> requests_{0}, failures_{0};
};

}  // namespace fw
