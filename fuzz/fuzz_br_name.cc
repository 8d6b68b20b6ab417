// Queue names from the rest of a path under /dev/brumel, on arbitrary bytes: a name that is
// taken never has a ".." or empty component and fits in the clients' path area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "servers/br_queues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  if (br::QueueName(rest, &name) != 0) return 0;
  if (name.empty() || name.size() + sizeof "/dev/brumel/" > br::kPathArea) std::abort();
  std::string_view left = name;
  while (!left.empty()) {
    size_t slash = left.find('/');
    std::string_view part = left.substr(0, slash);
    if (part.empty() || part == "." || part == "..") std::abort();
    left = slash == std::string_view::npos ? std::string_view() : left.substr(slash + 1);
  }
  return 0;
}
