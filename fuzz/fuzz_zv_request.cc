// The name server's request handling on arbitrary texts: one request per line, alternately
// from this process and from a process that has ended, each over its own connection; every
// reply must be an expression that fits in a client's reply buffer. The word PID in a request
// stands for this process's id, so that adds can succeed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "servers/zv_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zv::NameTable table("fuzzhost");
  zv::Caller callers[2];
  callers[0].holder = sv::ProcessIdentify(getpid());
  callers[0].connection = 1;
  callers[1].holder = sv::ProcessIdentify(0x3FFFFFFF);  // above any pid: a process that ended
  callers[1].connection = 2;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (int n = 0; !text.empty(); ++n) {
    size_t end = text.find('\n');
    std::string_view request = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string line(request);
    for (size_t at; (at = line.find("PID")) != std::string::npos;) {
      line.replace(at, 3, std::to_string(getpid()));
    }
    std::string reply = table.Handle(line, callers[n % 2]);
    if (reply.size() + 1 > static_cast<size_t>(zv::kReplySize) || reply.empty() ||
        reply.front() != '(') {
      std::abort();
    }
    if (n % 7 == 6) table.DropConnection(1);
  }
  return 0;
}
