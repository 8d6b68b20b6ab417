// What the servers share: the command line (--help, --node), a clean stop on SIGTERM or
// SIGINT, the line on standard error that says a server is ready, and the receive loop of a
// resource manager that hands each request on an attached path to the server's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pf_kernel.h"

namespace sv {

// Handles the options every server takes: --help prints `usage` to standard output and exits
// 0, --version prints the version and exits 0; --node DIR sets the node directory (the
// environment variable the platform layer reads); anything else prints the usage to standard
// error and exits 2. Then the log lines get their level and time (UT_LogInit).
void ParseOptions(int argc, char **argv, const char *usage);

// Takes the server's own option `name` with its value out of `args` (argv with argv[0]) before
// ParseOptions sees them; true when it was there. A later occurrence wins.
bool TakeOption(std::vector<char *> *args, const char *name, std::string *value);

// The requests of one attached path. Each handler answers its request itself, with MsgReply
// or MsgError on `rcvid`; Close needs no answer. info.scoid names the client's descriptor.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  virtual void Open(int rcvid, const pf::MsgInfo &info, std::string_view rest) = 0;
  virtual void Read(int rcvid, const pf::MsgInfo &info) = 0;
  virtual void Write(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) = 0;
  virtual void Devctl(int rcvid, const pf::MsgInfo &info, std::span<const uint8_t> data) = 0;
  virtual void Close(const pf::MsgInfo &info) = 0;
  // Called after every request, every TickSeconds() when that is above 0, and once when the
  // server stops (`stopping`), for work that waits: a state file to write, say.
  virtual double TickSeconds() const { return 0; }
  virtual void Tick(bool stopping) { (void)stopping; }
};

// Attaches `prefix`, prints "<program>: ready on <prefix>" to standard error, tells the service
// manager it is ready (and, at a stop, that it stops) and serves the
// requests, each received into a buffer of `max_request` bytes (a longer one arrives cut:
// info.msglen < info.srcmsglen), until SIGTERM or SIGINT. Returns the exit status: 0 after a
// stop, 1 when the path cannot be attached or the receive fails (the handler's last Tick has
// run in both cases once it served).
int Serve(const char *program, const char *prefix, size_t max_request, ResourceHandler &handler);

}  // namespace sv
