// The text of a streamed answer, made ahead of the socket: a thread of the answer's own fills
// the next chunks (reads the historian, writes the rows) while the HTTP thread sends the last
// one, so that the reading and the sending overlap instead of taking turns.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "histclient/hc_client.h"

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

  // Starts filling at once; `room` is what each chunk's buffer reserves.
  FillAhead(std::shared_ptr<Producer> producer, size_t room);
  // Waits for a fill under way (at most one chunk's work), then ends the thread.
  ~FillAhead();
  FillAhead(const FillAhead &) = delete;
  FillAhead &operator=(const FillAhead &) = delete;

  // Moves the next chunk into *chunk (waiting for it when it is not ready yet); the buffer
  // *chunk held goes back to the thread. False when the producer failed (the chunk's text is
  // not handed over); *done once this chunk ends the answer.
  bool Take(std::string *chunk, bool *done);

 private:
  struct Filled {
    std::string text;
    bool ok = true, done = false;
  };
  void Run();

  std::shared_ptr<Producer> producer_;
  size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Filled> ready_;        // filled, in order
  std::vector<std::string> spare_;  // buffers given back, for the chunks to come
  bool quit_ = false;
  std::thread thread_;
};
