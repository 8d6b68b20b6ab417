// Message types of the point server protocol, the one home of what both ends rely on: the
// point client (pointclient/), the point server (servers/vxserver) and the historian, which
// takes the reports from its queue, include it.
#pragma once

constexpr int VX_MSG_REPORT = 8;    // point server to subscriber, through its queue
constexpr int VX_MSG_COMMAND = 11;  // client to point server, synchronous
