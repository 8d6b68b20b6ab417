// A message buffer that destroys itself, for tests.
#pragma once

#include <memory>

#include "ipc/ip_msg.h"

namespace ql_test {

struct MsgDeleter {
  void operator()(IP_Msg *m) const { IP_MsgDestroy(m); }
};
using MsgPtr = std::unique_ptr<IP_Msg, MsgDeleter>;

}  // namespace ql_test
