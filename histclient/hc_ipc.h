// A client's way to the historian on this node: the task "quorlog" found on the name server,
// each request a framed synchronous message answered in the same buffer, which takes the
// largest reply of the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "histclient/hc_client.h"

struct IP_Msg;
struct IP_Task;

class IpcTransport : public Transport {
 public:
  // `name`: the client's own task name (only for its records; it registers nothing).
  explicit IpcTransport(std::string name = "qlquery") : name_(std::move(name)) {}
  ~IpcTransport() override;
  IpcTransport(const IpcTransport &) = delete;
  IpcTransport &operator=(const IpcTransport &) = delete;

  enum class Connected { kOk, kNoNameServer, kNoHistorian, kSetupFailed, kNoNodeDir };
  // Sets up the own task and looks "quorlog" up on the name server of the node. A node
  // directory that does not exist is kNoNodeDir: a client never makes it (*error names it).
  Connected Connect(std::string *error);

  bool Exchange(std::string_view request, std::string *reply, int *status,
                std::string *error) override;
  bool ExchangeIn(std::string_view request, uint64_t *run, std::string *reply, int *status,
                  std::string *error) override;

 private:
  std::string name_;
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  uint64_t runs_ = 0;  // lookups of the historian made: the run historian_ is
  IP_Msg *msg_ = nullptr;
};

// The name of the historian's task on the name server.
constexpr const char *kHistorianTask = "quorlog";

// One request to the historian, answered in `msg` (made with room for a cursor page). The
// historian's task is looked up when *historian is null (each lookup counts one more in
// *runs); a failed send drops it and looks it up once more, since a restarted historian has a
// new channel. *run as Transport::ExchangeIn has it: a request bound to another run than the
// one found is not sent. False with *error when no task "quorlog" is on the name server, the
// historian did not answer, or it is not the run the request was bound to.
bool SendToHistorian(IP_Task *me, IP_Task **historian, uint64_t *runs, IP_Msg *msg,
                     std::string_view request, uint64_t *run, std::string *reply, int *status,
                     std::string *error);
