// The process channel and the process's own connection to it: every message and every pulse
// the library arranges (queue arrivals, descriptor events, timers) arrives on this channel.
// Both are created on first demand and live until the process ends.
#pragma once

#include <cstdint>

// Lets an application supply its own channel / connection before first use.
void IP_SetChannelID(int32_t chid);
void IP_SetConnectionID(int32_t coid);
// The process channel, created on first call; -1 when it cannot be created (retried next call).
int32_t IP_GetChannelID();
// The side-channel connection to the process channel, attached on first call (creating the
// channel first); -1 on failure (retried next call).
int32_t IP_GetConnectionID();
// Whether coid is the process's own connection (as set or attached), without attaching one.
bool IP_IsOwnConnection(int32_t coid);
