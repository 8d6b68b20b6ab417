// The historian's own request handling as a client's transport, in process: each request goes
// to process_request as the historian's receive loop would hand it, with the historian's
// diagnostics on standard output captured away. Used by the tests of the client libraries
// (histclient, prom) that need a historian but no node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "histclient/hc_client.h"
#include "historian/quorlog.h"
#include "historian/request.h"

namespace th {

class InProcess : public Transport {
 public:
  // `reply_limit`: the size no reply may outgrow (a failed expectation when one does).
  explicit InProcess(history_set *set, int32_t reply_limit = std::numeric_limits<int32_t>::max())
      : set_(set), reply_limit_(reply_limit) {}
  bool Exchange(std::string_view request, std::string *reply, int *status, std::string *) override {
    const std::string text(request);
    requests.push_back(text);
    testing::internal::CaptureStdout();
    const request_reply r =
        process_request(set_, text.c_str(), static_cast<int32_t>(text.size() + 1));
    testing::internal::GetCapturedStdout();
    EXPECT_LE(r.length, reply_limit_) << text;
    reply->assign(r.data, static_cast<size_t>(r.length));
    *status = r.status;
    return true;
  }
  std::vector<std::string> requests;  // every request, in order

 private:
  history_set *set_;
  int32_t reply_limit_;
};

}  // namespace th
