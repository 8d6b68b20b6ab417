// 1. One fill at a time, on the answer's own thread, into a buffer that only that thread holds
//    until it is queued; the queue holds at most kAhead chunks, so an answer holds at most
//    kAhead + 2 chunks (queued, being filled, being sent) whatever its length.
// 2. The thread ends after the last chunk, after a failure, or when the FillAhead goes; the
//    producer is never called again after either of the first two.
#include "qlweb/wb_stream.h"

FillAhead::FillAhead(std::shared_ptr<Producer> producer, size_t room)
    : producer_(std::move(producer)), room_(room) {
  thread_ = std::thread([this] { Run(); });
}

FillAhead::~FillAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool FillAhead::Take(std::string *chunk, bool *done) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  Filled &next = ready_.front();
  if (!next.ok) return false;
  chunk->clear();
  spare_.push_back(std::move(*chunk));
  *chunk = std::move(next.text);
  *done = next.done;
  ready_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return true;
}

void FillAhead::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return quit_ || ready_.size() < kAhead; });
    if (quit_) return;
    Filled f;
    if (!spare_.empty()) {
      f.text = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    if (f.text.capacity() < room_) f.text.reserve(room_);
    f.ok = producer_->Fill(&f.text, &f.done).ok();
    const bool last = !f.ok || f.done;
    lock.lock();
    ready_.push_back(std::move(f));
    cv_.notify_all();
    if (last) return;
  }
}
