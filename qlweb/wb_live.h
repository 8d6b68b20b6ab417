// Live samples for the server-sent event streams: one subscription on the point server per
// point that any stream follows, a poller that takes the point server's reports from qlweb's
// queue, and a bounded queue per stream. A stream whose queue fills (its browser does not keep
// up) is ended with a reason; until then it gets every sample of its points, in order. When
// the reports stop for good (the queue server went away), every stream is ended with a reason
// and streams opened later subscribe afresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/ut_sample.h"

// Where live samples come from: subscriptions on the point server and the reports they bring.
class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // 0 when the subscription is made or ended, else the point server's status.
  virtual int Subscribe(const std::string &point) = 0;
  virtual int Unsubscribe(const std::string &point) = 0;
  // Hands every sample that arrived to `on_sample` without blocking; the number of samples,
  // or -1 when the reports have stopped (every subscription is void, reports may be lost).
  virtual int Poll(
      const std::function<void(const std::string &point, const sample &s)> &on_sample) = 0;
};

struct LiveSample {
  std::string point;
  sample s;
};

class LiveHub;

// One stream's view: the samples waiting for it, or why it ended.
class LiveStream {
 public:
  ~LiveStream();
  // Waits up to `wait_ms` for samples and moves the waiting ones into *out. False once the
  // stream has ended; *reason then says why.
  bool Take(std::vector<LiveSample> *out, int wait_ms, std::string *reason);

 private:
  friend class LiveHub;
  LiveHub *hub_ = nullptr;
  std::vector<std::string> points_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LiveSample> queue_;
  bool ended_ = false;
  std::string reason_;
};

class LiveHub {
 public:
  // `capacity`: samples a stream may have waiting before it is ended.
  LiveHub(LiveFeed *feed, size_t capacity);
  ~LiveHub();

  // Starts following `points`; null with *error when a subscription is refused.
  std::shared_ptr<LiveStream> Open(const std::vector<std::string> &points, std::string *error);
  // Ends every stream (server stopping) and the poller.
  void Close();

  int64_t samples_delivered() const;
  int64_t streams_overrun() const;
  size_t streams_open();

 private:
  friend class LiveStream;
  void Leave(LiveStream *stream);
  void Run();
  void Publish(const std::string &point, const sample &s);
  void EndAll(const std::string &reason);

  LiveFeed *link_;
  size_t capacity_;
  std::mutex mu_;
  std::map<std::string, std::set<LiveStream *>> followers_;
  bool closed_ = false;
  std::atomic<int64_t> delivered_{0}, overrun_{0};
  std::thread poller_;
  std::condition_variable wake_;
};
