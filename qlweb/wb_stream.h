// The text of a streamed answer, made ahead of the socket. Once an answer is longer than one
// chunk, a thread of its own fills the next chunks (writes the rows) while the HTTP thread
// sends the last one; once a range is longer than one page, its next page is read from the
// historian on another thread while the rows of the last are written. Reading, writing and
// sending so overlap instead of taking turns; short answers start no thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "histclient/hc_client.h"
#include "qlweb/wb_source.h"

// A piece of a streamed answer: Fill appends text and says when the answer is complete.
class Producer {
 public:
  virtual ~Producer() = default;
  virtual Outcome Fill(std::string *out, bool *done) = 0;
};

class FillAhead {
 public:
  // Chunks filled and not yet taken, at most: the thread waits when it is that far ahead.
  static constexpr size_t kAhead = 2;
  // Chunks filled on the caller's thread before the thread starts: an answer that short (a
  // processed read of a chart's width is one chunk and its end) starts none.
  static constexpr int kInline = 2;

  // `room` is what each chunk's buffer reserves.
  FillAhead(std::shared_ptr<Producer> producer, size_t room);
  // Waits for a fill under way (at most one chunk's work), then ends the thread.
  ~FillAhead();
  FillAhead(const FillAhead &) = delete;
  FillAhead &operator=(const FillAhead &) = delete;

  // Moves the next chunk into *chunk, the first kInline filled here and the later ones ahead
  // on the thread (waiting for one that is not ready yet); the buffer *chunk held goes back to
  // the thread. False when the producer failed (the chunk's text is not handed over) and on
  // any call after the end; *done once this chunk ends the answer.
  bool Take(std::string *chunk, bool *done);

 private:
  struct Filled {
    std::string text;
    bool ok = true, done = false;
  };
  void Run();

  std::shared_ptr<Producer> producer_;
  size_t room_;
  int inline_ = 0;      // chunks filled by Take itself; the thread runs from kInline on
  bool ended_ = false;  // the last chunk or a failure was handed out
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Filled> ready_;        // filled, in order
  std::vector<std::string> spare_;  // buffers given back, for the chunks to come
  bool quit_ = false;
  std::thread thread_;
};

// `inner`'s pages, the first read when asked and each later one read ahead on a thread of its
// own. buffers() counts the query buffers `inner` held when it gave the page last taken.
std::unique_ptr<RangeCursor> ReadAhead(std::unique_ptr<RangeCursor> inner);
