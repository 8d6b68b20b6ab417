// The point server's state file: its points and its subscribers, so that after a restart the
// subscribers get their reports again without subscribing anew. One expression per line:
//   (vxstate 1)
//   (point NAME TYPE VALUE CONF SECURITY LOCKED SECONDS NANOSECONDS)
//   (subscriber "TASK" FORMAT ALL NUMBER FLAG)
//   (subscribes "TASK" "POINT")
#pragma once

#include <map>
#include <string>
#include <vector>

#include "servers/vxserver_core.h"

namespace vx {

// Writes the state to a temporary file beside `path` and renames it over `path`, so that a
// crash leaves the old state or the new one. 0, or -1 with a message on standard error.
int SaveState(const std::string &path, const PointServer &server);

// Reads a state file. A missing file is an empty state (0). A file that cannot be read or
// holds a line it does not understand gives -1 with a message naming the line; nothing is
// returned then, so that the caller does not overwrite what it could not read.
int LoadState(const std::string &path, std::map<std::string, Point, std::less<>> *points,
              std::vector<Subscriber> *subscribers);

}  // namespace vx
