// Invariants of the queue store:
// 1. While a queue's arrival event is armed, every message in it has had its pulse
//    (announced == messages.size()); arming announces what arrived before, once, and arming
//    another event announces every waiting message again with it.
// 2. A queue lives as long as its reader process: when a descriptor of the reader closes after
//    the reader ended, a writer finds it ended with none of its descriptors open, or the next
//    open finds it ended, the queue goes with its messages, and its writers get EPIPE.
// 3. Only the reader process holds descriptors with read access; it is the one that created
//    the queue.
// 4. A queue holds at most `capacity` messages and kMaxQueueBytes bytes; all queues together
//    hold at most total_limit_ bytes (total_bytes_ is the sum of their bytes).
// 5. A message leaves its queue whole or not at all: a read too short for it is refused.
#include "servers/br_queues.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace br {
namespace {

bool SameEvent(const Notification &a, const Notification &b) {
  return a.event.notify == b.event.notify && a.event.coid == b.event.coid &&
         a.event.value == b.event.value && a.event.code == b.event.code;
}

}  // namespace

int QueueName(std::string_view rest, std::string *name) {
  std::string result;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return EINVAL;
    if (!result.empty()) result += '/';
    result += part;
  }
  if (result.empty()) return EINVAL;
  const size_t root = std::string_view(IP_QUEUE_ROOT).size() + 1;  // with its slash
  if (root + result.size() + 1 > kPathArea) return ENAMETOOLONG;
  *name = std::move(result);
  return 0;
}

QueueStore::Opener *QueueStore::Find(OpenerId opener) {
  auto it = openers_.find(opener);
  return it == openers_.end() ? nullptr : &it->second;
}

int QueueStore::Open(OpenerId opener, std::string_view rest, int flags,
                     const sv::ProcessId &caller) {
  if (openers_.count(opener) != 0) return EBUSY;
  std::string name;
  if (int error = QueueName(rest, &name); error != 0) return error;
  int access = flags & O_ACCMODE;
  if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) return EINVAL;
  bool can_read = access != O_WRONLY;
  bool creates = (flags & O_CREAT) != 0;
  if (creates && !can_read) return EINVAL;  // the creator is the queue's reader

  RemoveDeadQueues();
  auto it = queues_.find(name);
  std::shared_ptr<Queue> q = it == queues_.end() ? nullptr : it->second;
  bool is_reader = q != nullptr && sv::SameProcess(q->reader, caller);
  if (creates) {
    if (q != nullptr && !is_reader) return EBUSY;
    if (q == nullptr) {
      q = std::make_shared<Queue>();
      q->name = name;
      q->reader = caller;
      queues_.emplace(name, q);
    }
  } else {
    if (q == nullptr) return ENOENT;
    if (can_read && !is_reader) return EACCES;
  }
  Opener &o = openers_[opener];
  o.queue = q;
  if (can_read) ++q->reader_opens;
  o.can_read = can_read;
  o.can_write = access != O_RDONLY;
  return 0;
}

int QueueStore::SetSize(OpenerId opener, int32_t size) {
  Opener *o = Find(opener);
  if (o == nullptr) return EBADF;
  if (size <= 0 || size > kMaxSize) return EINVAL;
  if (!o->can_read) return 0;  // a writer's size: the reader's capacity stands
  Queue &q = *o->queue;
  bool was_full = static_cast<int32_t>(q.messages.size()) >= q.capacity;
  q.capacity = size;
  if (was_full && static_cast<int32_t>(q.messages.size()) < q.capacity) WakeWriters(q);
  return 0;
}

int QueueStore::Notify(OpenerId opener, const Notification &event, int32_t condition) {
  Opener *o = Find(opener);
  if (o == nullptr) return EBADF;
  Queue &q = *o->queue;
  switch (condition) {
    case kConditionNone:
      if (q.armed && q.arrival_opener == opener) q.armed = false;
      q.room_waiters.erase(opener);
      return 0;
    case kConditionArrival:
      if (!o->can_read) return EBADF;
      if (q.arrival_opener != opener || !SameEvent(q.arrival_event, event)) {
        q.announced = 0;  // the pulses that went out may not count for the reader any more
      }
      q.arrival_opener = opener;
      q.arrival_event = event;
      q.armed = true;
      Announce(q);
      return 0;
    case kConditionRoom:
      if (!o->can_write) return EBADF;
      if (Gone(o->queue)) return EPIPE;
      if (HasRoom(q)) {
        deliver_(event);
      } else {
        q.room_waiters[opener] = event;
      }
      return 0;
    default:
      return EINVAL;
  }
}

int QueueStore::Write(OpenerId opener, std::span<const uint8_t> data) {
  Opener *o = Find(opener);
  if (o == nullptr) return EBADF;
  if (!o->can_write) return EBADF;
  if (Gone(o->queue)) return EPIPE;
  Queue &q = *o->queue;
  if (data.size() > kMaxMessage) return EMSGSIZE;
  if (data.empty()) return 0;
  if (static_cast<int32_t>(q.messages.size()) >= q.capacity ||
      q.bytes + data.size() > kMaxQueueBytes) {
    return EAGAIN;
  }
  if (total_bytes_ + data.size() > total_limit_) {
    ++refused_;
    return EAGAIN;
  }
  q.messages.emplace_back(reinterpret_cast<const char *>(data.data()), data.size());
  q.bytes += data.size();
  total_bytes_ += data.size();
  if (q.armed) Announce(q);
  return 0;
}

int QueueStore::Read(OpenerId opener, size_t max, std::string *message) {
  Opener *o = Find(opener);
  if (o == nullptr) return EBADF;
  if (!o->can_read) return EBADF;
  Queue &q = *o->queue;
  if (q.messages.empty()) return ENOMSG;
  if (q.messages.front().size() > max) return EMSGSIZE;
  const bool all_were_full = total_bytes_ >= total_limit_;
  *message = std::move(q.messages.front());
  q.messages.pop_front();
  q.bytes -= message->size();
  total_bytes_ -= message->size();
  if (q.announced > 0) --q.announced;
  if (!all_were_full) {
    WakeWriters(q);
    return 0;
  }
  for (auto &[name, other] : queues_) {
    if (HasRoom(*other)) WakeWriters(*other);
  }
  return 0;
}

void QueueStore::Close(OpenerId opener) {
  auto it = openers_.find(opener);
  if (it == openers_.end()) return;
  std::shared_ptr<Queue> q = std::move(it->second.queue);
  bool reader = it->second.can_read;
  openers_.erase(it);
  if (q->removed) return;
  if (reader) --q->reader_opens;
  q->room_waiters.erase(opener);
  if (q->armed && q->arrival_opener == opener) q->armed = false;
  if (reader && !sv::ProcessAlive(q->reader)) RemoveQueue(q);
}

bool QueueStore::HasRoom(const Queue &q) const {
  return static_cast<int32_t>(q.messages.size()) < q.capacity && q.bytes < kMaxQueueBytes &&
         total_bytes_ < total_limit_;
}

// Sends one arrival pulse for each message that has none yet.
void QueueStore::Announce(Queue &q) {
  while (q.announced < q.messages.size()) {
    ++q.announced;
    deliver_(q.arrival_event);
  }
}

// Room appeared: every waiting writer gets its pulse once.
void QueueStore::WakeWriters(Queue &q) {
  if (q.room_waiters.empty()) return;
  std::map<OpenerId, Notification> waiters;
  waiters.swap(q.room_waiters);
  for (const auto &[opener, event] : waiters) deliver_(event);
}

void QueueStore::RemoveQueue(const std::shared_ptr<Queue> &q) {
  q->removed = true;
  total_bytes_ -= q->bytes;
  q->bytes = 0;
  q->messages.clear();
  q->room_waiters.clear();
  q->armed = false;
  queues_.erase(q->name);
}

// Whether q is gone for its writers: removed, or its reader closed every descriptor of it and
// then ended (nothing else notices that end), when it goes now. A reader that holds a
// descriptor is seen to end when that descriptor closes, so only a queue without one is asked.
bool QueueStore::Gone(const std::shared_ptr<Queue> &q) {
  if (!q->removed && q->reader_opens == 0 && !sv::ProcessAlive(q->reader)) RemoveQueue(q);
  return q->removed;
}

// A reader may end after it closed its queue, or its close may still be on the way when the
// next client opens; every open first clears out the queues of ended readers.
void QueueStore::RemoveDeadQueues() {
  std::vector<std::shared_ptr<Queue>> dead;
  for (const auto &[name, q] : queues_) {
    if (!sv::ProcessAlive(q->reader)) dead.push_back(q);
  }
  for (const auto &q : dead) RemoveQueue(q);
}

}  // namespace br
