// qlforward's reading of the historian: a way to the task "quorlog" that survives its restart,
// and one pass over the configured points that moves every stored sample newer than what the
// spool holds into the spool. Reading the historian rather than subscribing to the point server
// means that samples stored while qlforward was not running are forwarded too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

struct TailStats {
  int64_t appended = 0;  // samples moved into the spool
  int64_t skipped = 0;   // stored out of time order (or two in one ms): not sendable
};

// One pass over `points` (indexes of the spool): the samples of each that are newer than its
// newest in the spool, or for a point new to the spool those of the last `since` seconds before
// `now`. The historian's points listing (through `transport`, the client's own) tells which
// points have anything newer, so a quiet point costs no read. False with *error when the
// historian cannot be read (what was read is kept).
bool TailPass(HistorianClient *client, Transport *transport, Spool *spool,
              const std::vector<uint32_t> &points, double now, double since, TailStats *stats,
              std::string *error);

}  // namespace fw
