// Pacing of whole-file state writes (the name server's registrations, the point server's
// points): a change is written at once while writing costs little, so that a process killed
// without warning loses as little as possible; under a burst of changes the writes are spaced
// so that they take at most a fixed share of the time, which keeps a burst of N changes from
// costing N writes of a growing file. A change waits at most one interval, and the owner
// writes at a stop whatever waits.
#pragma once

class UT_WritePacer {
 public:
  // `interval`: the longest a change waits, in seconds; `share`: the largest part of the time
  // that writes may take (0 to 1).
  UT_WritePacer(double interval, double share) : interval_(interval), share_(share) {}

  // Something changed at `now` (seconds of a monotonic clock).
  void Changed(double now) {
    if (!pending_) since_ = now;
    pending_ = true;
  }
  // True when a change waits and may be written at `now`.
  bool Due(double now) const {
    if (!pending_) return false;
    return now >= next_ || now - since_ >= interval_;
  }
  // A write that began at `start` and ended at `end` took what waited; the next may begin once
  // the time since it is long enough for its cost to be the allowed share. A failed write
  // leaves the change waiting and is tried again one interval later.
  void Wrote(double start, double end, bool ok) {
    const double cost = end > start ? end - start : 0;
    failed_ = !ok;
    if (ok) {
      next_ = end + cost * (1 - share_) / share_;
      pending_ = false;
    } else {
      next_ = end + interval_;
      since_ = end;
    }
  }
  bool pending() const { return pending_; }
  // True after a failed write until one succeeds.
  bool failed() const { return failed_; }

 private:
  double interval_;
  double share_;
  bool pending_ = false;
  bool failed_ = false;
  double since_ = 0;  // when the oldest waiting change was made (or the last failure)
  double next_ = 0;   // the earliest start of the next write
};
