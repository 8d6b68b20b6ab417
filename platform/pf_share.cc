#include "platform/pf_share.h"

// 1. Only the owner of the node directory writes into it; the group reads and connects, others
//    get nothing. The owner sets the modes; a guest (group member) only checks them.
// 2. A refusal says once, on standard error, which directory, owner and group a process needs,
//    so that a user who cannot reach the node learns why and what to ask for.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace pf {
namespace {

bool Guest = false;
bool Shared = false;  // this process owns its node and shares it with SharedGid
gid_t SharedGid = 0;

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The group the setting names: 1 with its id, 0 without a setting, -1 with EINVAL.
int SettingGroup(gid_t *gid) {
  const char *name = getenv(kNodeGroupVariable);
  if (name == nullptr || name[0] == '\0') return 0;
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    fprintf(stderr, "%s: %s names no group: %s\n", program_invocation_short_name,
            kNodeGroupVariable, name);
    errno = EINVAL;
    return -1;
  }
  *gid = found->gr_gid;
  return 1;
}

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; i++) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

void PrintRefusal(const std::string &dir, const struct stat &st) {
  static bool printed = false;
  if (printed) return;
  printed = true;
  const std::string owner = UserName(st.st_uid);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 070) == 0) {
    fprintf(stderr,
            "%s: the node directory %s admits only its owner, user %s (mode %04o): run as %s, "
            "or have the node started with %s naming a group of yours\n",
            program_invocation_short_name, dir.c_str(), owner.c_str(), static_cast<int>(mode),
            owner.c_str(), kNodeGroupVariable);
    return;
  }
  const std::string group = GroupName(st.st_gid);
  fprintf(stderr,
          "%s: the node directory %s belongs to user %s and group %s (mode %04o): run as user %s "
          "or as a member of group %s\n",
          program_invocation_short_name, dir.c_str(), owner.c_str(), group.c_str(),
          static_cast<int>(mode), owner.c_str(), group.c_str());
}

}  // namespace

int NodeDirAdmit(int fd, const std::string &dir, const struct stat &st) {
  if (st.st_uid != geteuid()) {
    // Another user's node: a member of its group may use it when nobody but its owner writes.
    const mode_t mode = st.st_mode & 07777;
    if (mode == kSharedDirMode && InGroup(st.st_gid)) {
      Guest = true;
      return 0;
    }
    PrintRefusal(dir, st);
    errno = EACCES;
    return -1;
  }
  gid_t gid = 0;
  const int setting = SettingGroup(&gid);
  if (setting < 0) return -1;
  Guest = false;
  Shared = setting > 0;
  SharedGid = gid;
  if (!Shared) {
    // A directory its owner shared stays shared (only the owner could have made it so); any
    // other wider mode is narrowed.
    const mode_t mode = st.st_mode & 07777;
    if (mode != kOwnerDirMode && mode != kSharedDirMode && fchmod(fd, kOwnerDirMode) != 0) {
      return -1;
    }
    return 0;
  }
  if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return -1;
  if ((st.st_mode & 07777) != kSharedDirMode && fchmod(fd, kSharedDirMode) != 0) return -1;
  return 0;
}

void NodeDirRefuse(const std::string &dir) {
  const int err = errno;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) PrintRefusal(dir, st);
  errno = err;
}

bool NodeIsGuest() {
  return Guest;
}

int NodeSocketShare(int dirfd, const std::string &name) {
  if (!Shared) return 0;
  if (fchownat(dirfd, name.c_str(), static_cast<uid_t>(-1), SharedGid, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  return fchmodat(dirfd, name.c_str(), kSharedSocketMode, 0);
}

}  // namespace pf
