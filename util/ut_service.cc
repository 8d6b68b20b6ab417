#include "util/ut_service.h"

#include <systemd/sd-daemon.h>

#include "util/ql_version.h"

void UT_NotifyReady(const std::string &status) {
  std::string text = "READY=1\nSTATUS=" + status;
  sd_notify(0, text.c_str());
}

void UT_NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

std::string UT_VersionText(const char *program) {
  return std::string(program) + " (quorlog) " + QL_VERSION + "\n";
}
