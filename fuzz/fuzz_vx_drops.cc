// Reads arbitrary text as a point server's drops file. What it takes must come back unchanged
// when written again and read again; what it refuses must leave the counts untouched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pointclient/vx_drops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  VX_DropCounts counts = {{"untouched", 1}};
  std::string why;
  if (!VX_ParseDrops(text, &counts, &why)) {
    if (why.empty() || counts != VX_DropCounts{{"untouched", 1}}) abort();
    return 0;
  }
  std::erase_if(counts, [](const auto &entry) { return entry.second == 0; });
  size_t left_out = 0;
  VX_DropCounts again;
  if (!VX_ParseDrops(VX_FormatDrops(counts, &left_out), &again, &why) || left_out != 0 ||
      again != counts) {
    abort();
  }
  return 0;
}
