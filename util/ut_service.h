// What a daemon of the node tells the service manager that supervises it: the readiness and
// stop notices on its notification socket, and its --version text. Its log lines are
// util/ut_log.h's. Used by the main programs of zorvek, brumel, vxserver, quorlog and qlweb.
#pragma once

#include <string>

#include "util/ut_log.h"

// Sends `text` (newline-separated "KEY=value" lines) to the service manager's socket named by
// NOTIFY_SOCKET. False without one, or when it could not be sent.
bool UT_Notify(const std::string &text);

// Tells the service manager that the daemon serves ("READY=1", with `status` as STATUS=).
// Does nothing without NOTIFY_SOCKET.
void UT_NotifyReady(const std::string &status);

// Tells the service manager that the daemon is stopping ("STOPPING=1").
void UT_NotifyStopping();

// The text of --version: "<program> (quorlog) <version>" and a newline.
std::string UT_VersionText(const char *program);
