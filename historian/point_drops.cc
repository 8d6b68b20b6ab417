/*
 * Sums the queue's drops through VX_SumDrops and returns them as text, remembering the last
 * failure's reason between calls to limit logging.
 */
#include "historian/point_drops.h"

#include <cstdio>

#include "historian/quorlog.h"
#include "platform/pf_node.h"
#include "pointclient/vx_drops.h"
#include "util/ut_log.h"

std::string point_server_dropped(const history_set *set) {
  static std::string last_why;  // the reason said last: a scraper asks every few seconds
  if (set->queue_name[0] == '\0') return "unknown";
  uint64_t sum = 0;
  std::string why;
  if (VX_SumDrops(pf::NodeDirPath(), set->queue_name, &sum, &why)) {
    // Forgotten after a good read, so the same failure is logged again if it comes back.
    last_why.clear();
    return std::to_string(sum);
  }
  if (why != last_why) {
    printf(UT_LOG_WARNING "quorlog: the point servers' drops are unknown: %s\n", why.c_str());
    last_why = why;
  }
  return "unknown";
}
