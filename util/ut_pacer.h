// Pacing of whole-file state writes (the name server's registrations, the point server's
// points): a change is written at once while writing costs little, so that a process killed
// without warning loses as little as possible; under a burst of changes the writes are spaced
// so that they take at most a fixed share of the time, which keeps a burst of N changes from
// costing N writes of a growing file. A change waits at most one interval, and the owner
// writes at a stop whatever waits.
//
// The allowance: writing earns `share` seconds per second, up to share * interval saved up,
// and each write spends what it took. A change is due while the allowance is positive.
#pragma once

class UT_WritePacer {
 public:
  // `interval`: the longest a change waits, in seconds; `share`: the largest part of the time
  // that writes may take (0 to 1).
  UT_WritePacer(double interval, double share)
      : interval_(interval), share_(share), allowance_(interval * share) {}

  // Something changed at `now` (seconds of a monotonic clock).
  void Changed(double now) {
    if (!pending_) since_ = now;
    pending_ = true;
  }
  // True when a change waits and may be written at `now`.
  bool Due(double now) const {
    if (!pending_ || now < retry_) return false;
    return Allowance(now) > 0 || now - since_ >= interval_;
  }
  // A write that began at `start` and ended at `end` took what waited and spent its time from
  // the allowance. A failed write leaves the change waiting and is tried again one interval
  // later.
  void Wrote(double start, double end, bool ok) {
    const double cost = end > start ? end - start : 0;
    allowance_ = Allowance(end) - cost;
    earned_at_ = end;
    failed_ = !ok;
    if (ok) {
      pending_ = false;
      retry_ = 0;
    } else {
      retry_ = end + interval_;
      since_ = end;
    }
  }
  bool pending() const { return pending_; }
  // True after a failed write until one succeeds.
  bool failed() const { return failed_; }

 private:
  double Allowance(double now) const {
    const double earned = allowance_ + (now > earned_at_ ? now - earned_at_ : 0) * share_;
    const double most = interval_ * share_;
    return earned < most ? earned : most;
  }

  double interval_;
  double share_;
  double allowance_;  // seconds of writing allowed, as of earned_at_
  double earned_at_ = 0;
  bool pending_ = false;
  bool failed_ = false;
  double since_ = 0;  // when the oldest waiting change was made (or the last failure)
  double retry_ = 0;  // after a failure: no write before this
};
