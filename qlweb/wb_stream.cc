// 1. One fill at a time: the first kInline on the HTTP thread, the later ones on the answer's
//    own thread, into a buffer that only that thread holds until it is queued. The queue holds at
//    most kAhead chunks, so an answer holds at most kAhead + 2 chunks (queued, being filled,
//    being sent) whatever its length.
// 2. The thread ends after the last chunk, after a failure, or when the FillAhead goes; the
//    producer is never called again after either of the first two, nor on two threads at once.
// 3. The same for a range read ahead: at most one page queued, one being read, one taken; the
//    inner cursor is called on one thread at a time, and destroyed after the thread ended.
#include "qlweb/wb_stream.h"

namespace {

class PagesAhead : public RangeCursor {
 public:
  explicit PagesAhead(std::unique_ptr<RangeCursor> inner)
      : inner_(std::move(inner)), buffers_(inner_->buffers()) {}

  ~PagesAhead() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Outcome Next(std::vector<Row> *page) override {
    if (!started_) {
      // The first page here: a range of one page starts no thread.
      const size_t before = page->size();
      const Outcome o = inner_->Next(page);
      buffers_ = inner_->buffers();
      outcome_ = o;
      last_ = !o.ok() || page->size() == before;
      have_ = last_;  // a later call gets the end again
      started_ = true;
      if (!last_) thread_ = std::thread([this] { Run(); });
      return o;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return have_; });
    if (page->empty()) {
      page->swap(ready_);
    } else {
      page->insert(page->end(), ready_.begin(), ready_.end());
    }
    ready_.clear();
    buffers_ = ready_buffers_;
    const Outcome o = outcome_;
    // The end of the range and a failure are handed out again to any later call.
    if (!last_) have_ = false;
    lock.unlock();
    cv_.notify_all();
    return o;
  }

  int32_t buffers() const override { return buffers_; }

 private:
  void Run() {
    std::vector<Row> page;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return quit_ || !have_; });
      if (quit_) return;
      lock.unlock();
      page.clear();
      const Outcome o = inner_->Next(&page);
      const int32_t buffers = inner_->buffers();
      lock.lock();
      ready_.swap(page);
      ready_buffers_ = buffers;
      outcome_ = o;
      last_ = !o.ok() || ready_.empty();
      have_ = true;
      cv_.notify_all();
      if (last_) return;
    }
  }

  std::unique_ptr<RangeCursor> inner_;
  bool started_ = false;
  int32_t buffers_;  // as of the page last taken; only the taking thread touches it
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Row> ready_;  // the page read ahead, when have_
  Outcome outcome_;
  int32_t ready_buffers_ = 0;
  bool have_ = false, last_ = false, quit_ = false;
  std::thread thread_;
};

}  // namespace

FillAhead::FillAhead(std::shared_ptr<Producer> producer, size_t room)
    : producer_(std::move(producer)), room_(room) {}

FillAhead::~FillAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FillAhead::Take(std::string *chunk, bool *done) {
  if (ended_) return false;
  if (inline_ < kInline) {
    // The first chunks here: a short answer starts no thread.
    chunk->clear();
    if (chunk->capacity() < room_) chunk->reserve(room_);
    ended_ = !producer_->Fill(chunk, done).ok();
    if (ended_) return false;
    ended_ = *done;
    if (++inline_ == kInline && !*done) thread_ = std::thread([this] { Run(); });
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !ready_.empty(); });
  Filled &next = ready_.front();
  ended_ = !next.ok || next.done;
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

std::unique_ptr<RangeCursor> ReadAhead(std::unique_ptr<RangeCursor> inner) {
  return std::make_unique<PagesAhead>(std::move(inner));
}
