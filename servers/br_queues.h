// The queues of the queue server brumel, kept in memory. A queue belongs to its reader, the
// process that created it; writers put whole messages in, the reader takes them out one by
// one, and armed pulse events announce arrivals (one per message) and room in a full queue.
// brumel maps its clients' open descriptors onto opener ids and delivers the events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ipc/ip_queue_proto.h"
#include "platform/pf_kernel.h"
#include "servers/sv_proc.h"

namespace br {

constexpr int32_t kDefaultSize = IP_QUEUE_DEFAULT_SIZE;  // before its reader sizes a queue
constexpr int32_t kMaxSize = 1000000;                    // largest capacity a reader may ask for
constexpr size_t kMaxQueueBytes = 64 << 20;              // bytes one queue holds at most
constexpr size_t kMaxMessage = IP_QUEUE_MESSAGE_MAX;     // longest message a write may store
constexpr size_t kDefaultTotalBytes = 256 << 20;  // bytes all queues hold together, by default
constexpr size_t kPathArea = IP_QUEUE_PATH_MAX;   // the clients' path area

// Conditions of the notify request.
constexpr int32_t kConditionNone = IP_QUEUE_COND_NONE;
constexpr int32_t kConditionRoom = IP_QUEUE_COND_ROOM;
constexpr int32_t kConditionArrival = IP_QUEUE_COND_ARRIVAL;

using OpenerId = int32_t;  // the server-side id of a client's open descriptor

// An armed event: the client's pulse event and the receive id of the request that handed it
// over, through which it is delivered.
struct Notification {
  int rcvid = 0;
  pf::SigEvent event;
};

// Turns the rest of a path under /dev/brumel into a queue name: empty and "." components go,
// a ".." component is refused (EINVAL), as is an empty name; a name too long for the path area
// gets ENAMETOOLONG. Returns 0 or the error number.
int QueueName(std::string_view rest, std::string *name);

class QueueStore {
 public:
  // Called for every event that is due.
  using Deliver = std::function<void(const Notification &)>;

  // `total_bytes`: what all queues may hold together.
  explicit QueueStore(Deliver deliver, size_t total_bytes = kDefaultTotalBytes)
      : deliver_(std::move(deliver)), total_limit_(total_bytes) {}

  // Every operation returns 0 or an error number; on error nothing changes.

  // Opens the queue named by `rest` for `opener`. With O_CREAT the caller is the reader: the
  // queue is created, or reopened by the same process (EBUSY while another live process reads
  // it). Without it the queue must exist (ENOENT); only its reader may open it for reading.
  int Open(OpenerId opener, std::string_view rest, int flags, const sv::ProcessId &caller);
  // Sets the capacity when the opener is the reader; a writer's size is checked and ignored.
  int SetSize(OpenerId opener, int32_t size);
  // Arms or disarms an event. Arming the reader's arrival event with another event than the
  // armed one (another pulse code, say) announces every waiting message again with it: the
  // reader may no longer take the old pulses as its own.
  int Notify(OpenerId opener, const Notification &event, int32_t condition);
  // Stores one whole message; EAGAIN when the queue is full or all queues together hold their
  // limit (counted in refused()), EPIPE when its reader is gone.
  int Write(OpenerId opener, std::span<const uint8_t> data);
  // Takes one whole message; ENOMSG when none waits, EMSGSIZE (the message stays first in
  // the queue) when it is longer than `max`.
  int Read(OpenerId opener, size_t max, std::string *message);
  // Forgets the opener; a queue whose reader process has ended goes with its messages.
  void Close(OpenerId opener);

  // Bytes all queues hold, and the writes refused because of the limit on them.
  size_t total_bytes() const { return total_bytes_; }
  uint64_t refused() const { return refused_; }

 private:
  struct Queue {
    std::string name;
    sv::ProcessId reader;
    int32_t capacity = kDefaultSize;
    std::deque<std::string> messages;
    size_t bytes = 0;
    size_t announced = 0;  // messages in the queue whose arrival pulse went out
    OpenerId arrival_opener = 0;
    Notification arrival_event;
    bool armed = false;
    std::map<OpenerId, Notification> room_waiters;
    int32_t reader_opens = 0;  // the reader's descriptors open on it
    bool removed = false;
  };
  struct Opener {
    std::shared_ptr<Queue> queue;
    bool can_read = false;  // only the reader's descriptors read
    bool can_write = false;
  };

  Opener *Find(OpenerId opener);
  bool HasRoom(const Queue &q) const;
  void Announce(Queue &q);
  void WakeWriters(Queue &q);
  void RemoveQueue(const std::shared_ptr<Queue> &q);
  void RemoveDeadQueues();
  bool Gone(const std::shared_ptr<Queue> &q);

  Deliver deliver_;
  size_t total_limit_;
  size_t total_bytes_ = 0;
  uint64_t refused_ = 0;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> queues_;
  std::map<OpenerId, Opener> openers_;
};

}  // namespace br
