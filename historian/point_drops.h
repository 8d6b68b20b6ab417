// What the point servers dropped of the historian's reports: the sum of its queue's counts in
// the drops files of the node directory (pointclient/vx_drops.h), read at a "status" request.
// A local file read: the historian never asks a point server, which may be the one too busy.
#pragma once

#include <string>

struct history_set;

// The count as the status shows it: a decimal number, or "unknown" when the set has no queue
// name or a drops file cannot be read or understood (said on standard output, once for each
// new reason).
std::string point_server_dropped(const history_set *set);
