#include "util/ut_service.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/ql_version.h"

// The service manager's notification protocol is one datagram of "KEY=value" lines to the
// AF_UNIX socket that NOTIFY_SOCKET names: a path, or an abstract name after '@'. It is sent
// here directly: libsystemd and the libraries it brings would be about a fifth of each
// daemon's resident memory.
bool UT_Notify(const std::string &text) {
  const char *name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = strlen(name);
  if (n < 2 || n > sizeof addr.sun_path - 1) return false;
  memcpy(addr.sun_path, name, n);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path takes its terminator with it.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(&addr), len);
  close(fd);
  return sent == static_cast<ssize_t>(text.size());
}

void UT_NotifyReady(const std::string &status) {
  UT_Notify("READY=1\nSTATUS=" + status);
}

void UT_NotifyStopping() {
  UT_Notify("STOPPING=1");
}

std::string UT_VersionText(const char *program) {
  return std::string(program) + " (quorlog) " + QL_VERSION + "\n";
}
