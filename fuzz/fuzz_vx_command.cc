// Commands to the point server from outside: any bytes, as text or as binary point records.
// Every input is handled as a command of one subscribed client, then flushed as reports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "servers/vxserver_core.h"

namespace {

class Sink : public vx::Transport {
 public:
  bool AttachByAddr(vx::Subscriber *s) override {
    s->name = "fuzz";
    s->handle = this;
    return true;
  }
  bool AttachByName(vx::Subscriber *) override { return false; }
  Sent Send(vx::Subscriber *, std::string_view data) override {
    return data.size() % 3 == 0 ? Sent::kFull : Sent::kOk;  // exercise the backlog
  }
  bool WaitForRoom(vx::Subscriber *) override { return true; }
  void Detach(vx::Subscriber *s) override { s->handle = nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Sink sink;
  static vx::PointServer server({}, &sink);
  static bool primed = false;
  const vx::ClientAddr from{0, 1, 1};
  if (!primed) {
    for (const char *c : {"(create A)", "(create plant:S)", "(report_all 1 0)"}) {
      std::string text = c;
      server.Handle(from, text.data(), text.size() + 1);
    }
    primed = true;
  }
  std::string copy(reinterpret_cast<const char *>(data), size);
  server.Handle(from, copy.data(), copy.size());
  server.Flush();
  server.OnRoom();
  return 0;
}
