// qlforward's sender.
//
// 1. Only the leading records that the receiver took or refused for good are committed; on a
//    retry the rest is taken again from the spool, in the same order.
// 2. Within one request each series' samples are in time order (the spool's order).
#include "forward/fw_sender.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "prom/pm_remote.h"

namespace fw {
namespace {

constexpr const char *kUserAgent = "qlforward/1.0";
constexpr int kLoggedRefusals = 10;  // refusals printed at most; all are counted
constexpr double kIdleWait = 1.0;    // seconds between looks at an empty spool

// Post has already handled 2xx, so below 400 leaves mainly redirects, which the client does not
// follow by default. Those, 429 and 5xx say nothing against the samples, so they are kept: 301,
// 429 and 503 are retried, 400 and 404 are refusals.
bool Retryable(int status) {
  return status >= 500 || status == 429 || status < 400;
}

}  // namespace

bool ParseReceiverUrl(const std::string &url, Receiver *out, std::string *error) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    *error = "the receiver must be an http:// URL, such as http://127.0.0.1:9090/api/v1/write";
    return false;
  }
  std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  out->path = slash == std::string::npos ? "/" : rest.substr(slash);
  out->port = 80;
  size_t colon = std::string::npos;
  if (!hostport.empty() && hostport.front() == '[') {
    // [IPv6]:PORT
    const size_t close = hostport.find(']');
    if (close == std::string::npos || (close + 1 < hostport.size() && hostport[close + 1] != ':')) {
      *error = "bad address in the receiver URL " + url;
      return false;
    }
    if (close + 1 < hostport.size()) colon = close + 1;
  } else {
    colon = hostport.rfind(':');
  }
  if (colon != std::string::npos) {
    char *end = nullptr;
    const long port = strtol(hostport.c_str() + colon + 1, &end, 10);
    // Refuses "host:", trailing text such as "90x", and anything outside 1 to 65535; a number too
    // large for long is clamped by strtol and fails the same test.
    if (colon + 1 == hostport.size() || *end != '\0' || port <= 0 || port > 65535) {
      *error = "bad port in the receiver URL " + url;
      return false;
    }
    out->port = static_cast<int>(port);
    hostport.resize(colon);
  }
  // The brackets belong to the URL syntax; the client takes the bare IPv6 address.
  if (hostport.size() > 2 && hostport.front() == '[' && hostport.back() == ']') {
    hostport = hostport.substr(1, hostport.size() - 2);
  }
  if (hostport.empty()) {
    *error = "no host in the receiver URL " + url;
    return false;
  }
  out->host = hostport;
  return true;
}

void Sender::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void Sender::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

std::string Sender::last_error() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

// The flag woken_ stays set until a wakeable wait consumes it, so a Wake that comes between an
// empty Take and this call is not lost. A backoff ignores it and leaves it set: new samples must
// not hurry a receiver that is in trouble.
void Sender::Wait(double seconds, bool wakeable) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds),
               [&] { return stop_ || (wakeable && woken_); });
  if (wakeable) woken_ = false;
}

Sender::Sent Sender::Post(const std::vector<Record> &records, size_t first, size_t n,
                          std::string *error) {
  // One series per point, in the order the points first appear.
  std::map<uint32_t, size_t> index;
  std::vector<pm::WireSeries> series;
  for (size_t i = first; i < first + n; ++i) {
    const Record &r = records[i];
    auto it = index.find(r.point);
    if (it == index.end()) {
      it = index.emplace(r.point, series.size()).first;
      series.push_back({labels_of_(spool_->PointName(r.point)), {}});
    }
    series[it->second].samples.push_back({r.t_ms, r.v});
  }
  const std::string body = pm::EncodeWriteRequest(series);
  httplib::Client client(receiver_.host, receiver_.port);
  const auto timeout = std::chrono::duration<double>(options_.timeout);
  client.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  client.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  const httplib::Headers headers = {{"Content-Encoding", pm::kSnappyEncoding},
                                    {"User-Agent", kUserAgent},
                                    {pm::kWriteVersionHeader, pm::kWriteVersion}};
  // Counted before the outcome is known, so retries and the requests made by splitting are
  // included.
  requests_++;
  const httplib::Result res =
      client.Post(receiver_.path, headers, body.data(), body.size(), pm::kProtobufType);
  if (!res) {
    *error = "the receiver cannot be reached: " + httplib::to_string(res.error());
    return Sent::kRetry;
  }
  if (res->status >= 200 && res->status < 300) return Sent::kOk;
  std::string text = res->body.substr(0, 300);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  *error = "the receiver answered " + std::to_string(res->status) + ": " + text;
  return Retryable(res->status) ? Sent::kRetry : Sent::kRefused;
}

// Handles the left half fully before the right and stops at the first retry, so *done is an
// unbroken run from the batch's start, as Commit requires. With four records and the third bad,
// the requests cover 4, 2, 2, 1 and 1 records, giving sent 3, rejected 1, done 4. Had the request
// for the third alone failed with 503, done would be 2.
bool Sender::SendRange(const std::vector<Record> &records, size_t first, size_t n, int64_t *sent,
                       int64_t *rejected, size_t *done) {
  std::string error;
  const Sent s = Post(records, first, n, &error);
  if (s == Sent::kOk) {
    *sent += static_cast<int64_t>(n);
    *done += n;
    return true;
  }
  if (s == Sent::kRetry) {
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = error;
    return false;
  }
  if (n == 1) {
    // Run starts the count at 0 for each batch, so the limit holds per batch.
    if (*rejected < kLoggedRefusals) {
      fprintf(stderr, "qlforward: sample of %s at %lld ms refused: %s\n",
              spool_->PointName(records[first].point).c_str(),
              static_cast<long long>(records[first].t_ms), error.c_str());
    }
    *rejected += 1;
    *done += 1;
    return true;
  }
  // Here n is at least 2, so neither half is empty and the recursion ends; 5 splits into 2 and 3.
  const size_t half = n / 2;
  return SendRange(records, first, half, sent, rejected, done) &&
         SendRange(records, first + half, n - half, sent, rejected, done);
}

// Each Take is followed by a Commit before the next, since the spool protects the segment in
// flight only between the two. Stop is checked at the top, after the commit, so what the receiver
// has taken is recorded before leaving.
void Sender::Run() {
  double backoff = options_.min_backoff;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    const Batch batch = spool_->Take(options_.batch);
    if (batch.records.empty()) {
      // Nothing was handled, so no counter changes, but the spool can still remove finished
      // segments and save its state.
      spool_->Commit(batch, 0, 0, 0);
      Wait(kIdleWait, true);
      continue;
    }
    int64_t sent = 0, rejected = 0;
    size_t done = 0;
    const bool ok = SendRange(batch.records, 0, batch.records.size(), &sent, &rejected, &done);
    // Comes before the result is judged: after a failure halfway, the leading records are already
    // settled and only the rest is taken again.
    spool_->Commit(batch, done, sent, rejected);
    if (ok) {
      backoff = options_.min_backoff;
      continue;
    }
    failures_++;
    Wait(backoff, false);
    // With the defaults the waits are 0.1, 0.2, 0.4 and so on to 25.6, then 30 from the tenth on.
    // Only a fully handled batch, refusals included, resets them.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace fw
