// qlforward's reading of the historian: a way to the task "quorlog" that survives its restart,
// and one pass over the configured points that moves every stored sample newer than what the
// spool holds into the spool. Reading the historian rather than subscribing to the point server
// means that samples stored while qlforward was not running are forwarded too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forward/fw_spool.h"
#include "histclient/hc_client.h"

struct IP_Msg;
struct IP_Task;

namespace fw {

// The historian on this node, looked up on the name server when first needed and again after
// a request to it failed. One thread only.
class HistorianLink : public Transport {
 public:
  HistorianLink() = default;
  ~HistorianLink() override;
  HistorianLink(const HistorianLink &) = delete;
  HistorianLink &operator=(const HistorianLink &) = delete;
  bool Exchange(std::string_view request, std::string *reply, int *status,
                std::string *error) override;
  bool ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                  std::string *error) override;

 private:
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  uint64_t runs_ = 0;  // lookups of the historian made: the run historian_ is
  IP_Msg *msg_ = nullptr;
};

// Seconds past now that a pass reads (clocks that run ahead): no spooled sample is later.
constexpr double kReadAhead = 86400;

struct TailStats {
  int64_t appended = 0;     // samples moved into the spool
  int64_t skipped = 0;      // stored out of time order (or two in one ms): not sendable
  std::string spool_error;  // why the spool refused samples, "" when it took them all
};

// One pass over `points` (indexes of the spool): the samples of each that are newer than its
// newest in the spool, or for a point new to the spool those of the last `since` seconds before
// `now`. The historian's points listing (through `transport`, the client's own) tells which
// points have anything newer, so a quiet point costs no read. False with *error when the
// historian cannot be read (what was read is kept). A spool that refuses samples (a full disk)
// ends the pass with stats->spool_error set; what it refused stays in the historian and is read
// again by the next pass.
bool TailPass(HistorianClient *client, Transport *transport, Spool *spool,
              const std::vector<uint32_t> &points, double now, double since, TailStats *stats,
              std::string *error);

// A failure that recurs on every pass until its cause goes away: logged when it begins, at
// most once per `interval` while it lasts (with the failures since), and when it ends.
class RepeatedFailure {
 public:
  // `recovered`: the text of the line that says it ended.
  RepeatedFailure(std::string recovered, double interval)
      : recovered_(std::move(recovered)), interval_(interval) {}
  // A pass at `now` (seconds, any steady clock) that failed with `error`, or worked with "".
  // The line to log, or "" when nothing is to be logged.
  std::string Note(const std::string &error, double now);

 private:
  std::string recovered_;
  double interval_;
  bool failing_ = false;
  double logged_at_ = 0;
  int64_t failures_ = 0;  // since the failure began
  int64_t unlogged_ = 0;  // failures since the last line
};

}  // namespace fw
