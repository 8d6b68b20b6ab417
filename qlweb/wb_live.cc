// The live hub.
//
// 1. followers_ names, per subscribed point, the streams that follow it; a point is
//    subscribed on the point server exactly while its set is not empty.
// 2. A stream's queue never holds more than capacity_ samples: the sample that would pass it
//    ends the stream instead, so a stream either has every sample or has ended.
// 3. Lock order: the hub's mu_, then a stream's mu_; the node link's lock is taken with the
//    hub's lock released, except for the subscription calls of Open, Leave and EndAll.
// 4. The feed is polled every kPollInterval while a point is followed, else every
//    kIdlePollInterval, so that a feed that lost its reports notices and mends it by itself.
#include "qlweb/wb_live.h"

#include <chrono>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kIdlePollInterval = std::chrono::seconds(1);
constexpr const char *kReportsLost =
    "the queue server restarted: the samples of its outage are lost; open the stream again";

}  // namespace

LiveStream::~LiveStream() {
  if (hub_ != nullptr) hub_->Leave(this);
}

bool LiveStream::Take(std::vector<LiveSample> *out, int wait_ms, std::string *reason) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
               [this] { return !queue_.empty() || ended_; });
  while (!queue_.empty()) {
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (ended_ && out->empty()) {
    *reason = reason_;
    return false;
  }
  return true;
}

LiveHub::LiveHub(LiveFeed *feed, size_t capacity) : link_(feed), capacity_(capacity) {
  poller_ = std::thread([this] { Run(); });
}

LiveHub::~LiveHub() {
  Close();
}

std::shared_ptr<LiveStream> LiveHub::Open(const std::vector<std::string> &points,
                                          std::string *error) {
  auto stream = std::make_shared<LiveStream>();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    *error = "qlweb is stopping";
    return nullptr;
  }
  for (const std::string &p : points) {
    auto &set = followers_[p];
    if (set.empty()) {
      const int r = link_->Subscribe(p);
      if (r != 0) {
        followers_.erase(p);
        for (const std::string &q : stream->points_) {
          followers_[q].erase(stream.get());
          if (followers_[q].empty()) link_->Unsubscribe(q), followers_.erase(q);
        }
        *error = r < 0 ? "no live samples for " + p +
                             " now: the point server or the queue server does not serve qlweb"
                       : "the point server refused to report " + p + " (status " +
                             std::to_string(r) + ")";
        return nullptr;
      }
    }
    set.insert(stream.get());
    stream->points_.push_back(p);
  }
  stream->hub_ = this;
  return stream;
}

void LiveHub::Leave(LiveStream *stream) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string &p : stream->points_) {
    auto it = followers_.find(p);
    if (it == followers_.end()) continue;
    it->second.erase(stream);
    if (it->second.empty()) {
      if (!closed_) link_->Unsubscribe(p);
      followers_.erase(it);
    }
  }
}

void LiveHub::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ && !poller_.joinable()) return;
    closed_ = true;
    for (auto &[point, streams] : followers_) {
      for (LiveStream *s : streams) {
        std::lock_guard<std::mutex> slock(s->mu_);
        if (!s->ended_) s->ended_ = true, s->reason_ = "qlweb is stopping";
        s->cv_.notify_all();
      }
    }
  }
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void LiveHub::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto idle_poll = std::chrono::steady_clock::now();
  while (!closed_) {
    if (!followers_.empty() || std::chrono::steady_clock::now() >= idle_poll) {
      lock.unlock();
      std::vector<LiveSample> got;
      const int n = link_->Poll([&](const std::string &point, const sample &s) {
        got.push_back({point, s});
      });
      lock.lock();
      for (const LiveSample &g : got) Publish(g.point, g.s);
      if (n < 0) EndAll(kReportsLost);
      idle_poll = std::chrono::steady_clock::now() + kIdlePollInterval;
    }
    wake_.wait_for(lock, kPollInterval);
  }
}

// The streams' points are no longer followed: a stream opened later subscribes afresh, and the
// ended streams find nothing to leave. Every point is let go before any stream hears its end,
// so that a client that sees the end finds nothing still subscribed.
void LiveHub::EndAll(const std::string &reason) {
  if (!closed_) {
    for (const auto &[point, streams] : followers_) link_->Unsubscribe(point);
  }
  for (auto &[point, streams] : followers_) {
    for (LiveStream *s : streams) {
      std::lock_guard<std::mutex> slock(s->mu_);
      if (!s->ended_) s->ended_ = true, s->reason_ = reason;
      s->cv_.notify_all();
    }
  }
  followers_.clear();
}

void LiveHub::Publish(const std::string &point, const sample &s) {
  auto it = followers_.find(point);
  if (it == followers_.end()) return;
  for (LiveStream *stream : it->second) {
    std::lock_guard<std::mutex> slock(stream->mu_);
    if (stream->ended_) continue;
    if (stream->queue_.size() >= capacity_) {
      stream->ended_ = true;
      stream->reason_ = "the client did not keep up: " + std::to_string(capacity_) +
                        " samples were waiting for it";
      ++overrun_;
    } else {
      stream->queue_.push_back({point, s});
      ++delivered_;
    }
    stream->cv_.notify_all();
  }
}

int64_t LiveHub::samples_delivered() const {
  return delivered_;
}
int64_t LiveHub::streams_overrun() const {
  return overrun_;
}
size_t LiveHub::streams_open() {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<LiveStream *> all;
  for (auto &[p, s] : followers_) all.insert(s.begin(), s.end());
  return all.size();
}
