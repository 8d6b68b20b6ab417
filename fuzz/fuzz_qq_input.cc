// The query client's outside input: a time as a person writes it (up to the first newline) and
// the historian's replies (the rest, cut into replies at each 0xff byte) to a whole range read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "histclient/hc_client.h"
#include "tools/qq_time.h"

namespace {

class Replies : public Transport {
 public:
  bool Exchange(std::string_view, std::string *reply, int *status, std::string *error) override {
    if (replies.empty()) {
      *error = "no more replies";
      return false;
    }
    *reply = replies.front();
    *status = 0;
    replies.pop_front();
    return true;
  }
  std::deque<std::string> replies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view time_text = input.substr(0, newline);
  double t = 0;
  std::string error;
  if (ParseTime(time_text, 1797917400.5, &t, &error)) {
    FormatTime(t, TimeStyle::kUtc);
    FormatTime(t, TimeStyle::kLocal);
  }
  if (newline == std::string_view::npos) return 0;

  Replies transport;
  std::string_view rest = input.substr(newline + 1);
  for (size_t cut; (cut = rest.find('\xff')) != std::string_view::npos;
       rest.remove_prefix(cut + 1)) {
    transport.replies.emplace_back(rest.substr(0, cut));
  }
  transport.replies.emplace_back(rest);
  HistorianClient client(&transport);
  size_t samples = 0;
  ReadRange(&client, "Ferolt_14_0117", 0, 1, nullptr, [&](std::span<const sample> page, int32_t) {
    samples += page.size();
    return samples < 100000;
  });
  return 0;
}
