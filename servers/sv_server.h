// What the servers share: the command line (--help, --node), a clean stop on SIGTERM or
// SIGINT, the line on standard error that says a server is ready, and the receive loop of a
// resource manager that hands each request on an attached path to the server's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/pf_kernel.h"

namespace sv {

// Handles the options every server takes: --help prints `usage` to standard output and exits
// 0; --node DIR sets the node directory (the environment variable the platform layer reads);
// anything else prints the usage to standard error and exits 2.
void ParseOptions(int argc, char **argv, const char *usage);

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
};

// Attaches `prefix`, prints "<program>: ready on <prefix>" to standard error and serves the
// requests, each received into a buffer of `max_request` bytes (a longer one arrives cut:
// info.msglen < info.srcmsglen), until SIGTERM or SIGINT. Returns the exit status: 0 after a
// stop, 1 when the path cannot be attached or the receive fails.
int Serve(const char *program, const char *prefix, size_t max_request, ResourceHandler &handler);

}  // namespace sv
