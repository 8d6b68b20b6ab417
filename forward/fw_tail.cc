// qlforward's reading of the historian.
//
// 1. A point's records go to the spool in strictly increasing ms: a stored sample whose rounded
//    time is not after the last one taken is skipped and counted.
#include "forward/fw_tail.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "histclient/hc_ipc.h"
#include "histclient/hc_points.h"
#include "histclient/hc_reads.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "prom/pm_eval.h"

namespace fw {
namespace {

constexpr size_t kAppendEvery = 16384;  // records gathered before they go to the spool

}  // namespace

HistorianLink::~HistorianLink() {
  if (historian_ != nullptr) IP_TaskDestroy(historian_);
  if (msg_ != nullptr) IP_MsgDestroy(msg_);
}

bool HistorianLink::Exchange(std::string_view request, std::string *reply, int *status,
                             std::string *error) {
  uint64_t run = 0;
  return ExchangeIn(request, &run, reply, status, error);
}

bool HistorianLink::ExchangeIn(std::string_view request, uint64_t *run, std::string *reply,
                               int *status, std::string *error) {
  if (me_ == nullptr) {
    const std::string name = "qlforward-" + std::to_string(getpid());
    me_ = IP_TaskCreateMe(0, name.c_str(), nullptr, nullptr, 0);
    if (msg_ == nullptr) msg_ = IP_MsgCreate(nullptr, hs::kCursorReplyBytes, 0);
    if (me_ == nullptr || msg_ == nullptr) {
      *error = std::string("cannot set up the message layer: ") + strerror(errno);
      return false;
    }
  }
  return SendToHistorian(me_, &historian_, &runs_, msg_, request, run, reply, status, error);
}

bool TailPass(HistorianClient *client, Transport *transport, Spool *spool,
              const std::vector<uint32_t> &points, double now, double since, TailStats *stats,
              std::string *error) {
  // The points listing names each point's newest sample, a page for many points: only points
  // with something newer than the spool holds are read.
  std::unordered_map<std::string, double> newest_stored;
  bool listed = true;
  int32_t count = 0;
  const Outcome l = ReadPoints(
      transport,
      [&](const RecordedPoint &r) {
        newest_stored[r.name] = r.newest ? r.newest->t : -1;
        return true;
      },
      &count);
  if (!l.ok()) listed = false;  // a historian without the listing: every point is read
  std::vector<Record> records;
  bool ok = true;
  for (uint32_t p : points) {
    int64_t newest = spool->Newest(p);
    if (listed) {
      const auto it = newest_stored.find(spool->PointName(p));
      if (it == newest_stored.end() || it->second < 0) continue;  // not recorded, or no sample
      if (newest != INT64_MIN && pm::SampleMs(it->second) <= newest) continue;
    }
    const double from =
        newest == INT64_MIN ? now - since : (static_cast<double>(newest) + 0.5) / 1000.0;
    const std::string name = spool->PointName(p);
    bool spool_failed = false;
    const Outcome o =
        ReadStored(client, name, from, now + kReadAhead, [&](std::span<const sample> page) {
          for (const sample &s : page) {
            const int64_t ms = pm::SampleMs(s.t);
            if (newest != INT64_MIN && ms <= newest) {
              stats->skipped++;
              continue;
            }
            records.push_back({p, ms, s.v});
            newest = ms;
          }
          if (records.size() >= kAppendEvery) {
            if (!spool->Append(records, &stats->spool_error)) spool_failed = true;
            if (!spool_failed) stats->appended += static_cast<int64_t>(records.size());
            records.clear();
          }
          return !spool_failed;
        });
    if (spool_failed) return true;  // the historian's reads worked
    if (!o.ok() && o.code != Outcome::kRefused) {
      *error = o.detail.empty() ? "the historian refused the read of " + name : o.detail;
      ok = false;
      break;
    }
  }
  if (!records.empty()) {
    if (!spool->Append(records, &stats->spool_error)) return ok;
    stats->appended += static_cast<int64_t>(records.size());
  }
  return ok;
}

std::string RepeatedFailure::Note(const std::string &error, double now) {
  if (error.empty()) {
    if (!failing_) return "";
    failing_ = false;
    return recovered_ + " (failed passes: " + std::to_string(failures_) + ")";
  }
  ++failures_;
  ++unlogged_;
  if (!failing_) {
    failing_ = true;
    failures_ = 1;
    unlogged_ = 0;
    logged_at_ = now;
    return error;
  }
  if (now - logged_at_ < interval_) return "";
  const std::string line =
      error + " (failed passes since the last line: " + std::to_string(unlogged_) + ")";
  logged_at_ = now;
  unlogged_ = 0;
  return line;
}

}  // namespace fw
