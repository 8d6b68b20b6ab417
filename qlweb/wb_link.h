// qlweb's one way into the node. The message layer serves one thread per process, so every
// call into it (requests to the historian, commands to the point server, the receive of the
// reports of subscribed points) is made under the lock held here, from whichever HTTP thread
// needs it. The historian is looked up on the name server when first needed and again after
// it stopped answering, so qlweb outlives a restart of the historian. Its queue is made anew
// after the queue server went away, so qlweb outlives a restart of that too.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "histclient/hc_client.h"
#include "qlweb/wb_live.h"
#include "util/ut_sample.h"

struct IP_Msg;
struct IP_Task;

class NodeLink : public LiveFeed {
 public:
  NodeLink() = default;
  ~NodeLink();
  NodeLink(const NodeLink &) = delete;
  NodeLink &operator=(const NodeLink &) = delete;

  // Registers qlweb's own task (with a queue for the point server's reports) on the node's
  // name server. False with *error when there is no name server; the caller may try again.
  bool Start(std::string *error);
  bool started() const { return me_ != nullptr; }

  // One request to the historian; false with *error when it is not running (no name server,
  // no task "quorlog", or it did not answer).
  bool Exchange(std::string_view request, std::string *reply, int *status, std::string *error);
  // The same within one run of the historian (Transport::ExchangeIn).
  bool ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                  std::string *error);

  // Whether the historian answered the last request sent to it.
  bool HasHistorian() {
    std::lock_guard<std::mutex> lock(mu_);
    return historian_ != nullptr;
  }

  // Subscribes qlweb to the changes of `point` on the point server of its domain, or ends the
  // subscription. The status of the point server client (0 ok); -1 also when qlweb has no
  // queue for the reports (no queue server serves).
  int Subscribe(const std::string &point) override;
  int Unsubscribe(const std::string &point) override;
  // Writes a real value with its time to the point server; its status (0 ok, 9 missing ...).
  int WritePoint(const std::string &point, double value, double t);

  // Takes every report waiting in qlweb's queue without blocking and hands each sample it
  // holds to `on_sample`. The number of samples, or -1 when the queue was found gone (the
  // queue server ended): every subscription is then void. The queue is made anew here and in
  // Subscribe once a queue server serves again; the loss and the new queue are logged.
  int Poll(
      const std::function<void(const std::string &point, const sample &s)> &on_sample) override;

 private:
  // Under mu_: with `look`, whether the queue is gone (false when found so now); then makes
  // it anew when none is open.
  bool KeepQueue(bool look);

  std::mutex mu_;
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  uint64_t runs_ = 0;        // lookups of the historian made: the run historian_ is
  bool queue_gone_ = false;  // the queue server went away and no queue was made since
  IP_Msg *msg_ = nullptr;
  IP_Msg *recv_ = nullptr;
};

// A Transport over the link, for the historian client; one per request handler.
class LinkTransport : public Transport {
 public:
  explicit LinkTransport(NodeLink *link) : link_(link) {}
  bool Exchange(std::string_view request, std::string *reply, int *status,
                std::string *error) override {
    return link_->Exchange(request, reply, status, error);
  }
  bool ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                  std::string *error) override {
    return link_->ExchangeIn(request, run, reply, status, error);
  }

 private:
  NodeLink *link_;
};
