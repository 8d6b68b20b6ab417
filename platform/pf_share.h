// Sharing a node with one group: with QUORLOG_NODE_GROUP set, the node's owner gives its node
// directory (mode 0750) and every socket in it (mode 0660) to that group, so that the group's
// members reach the node as clients; without it only the owner does. A member can neither
// create sockets in the directory nor remove any: its channels have no address and it is a
// client only. Used by the node directory's checks and by the binding of sockets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace pf {

constexpr const char *kNodeGroupVariable = "QUORLOG_NODE_GROUP";
// The modes of a shared node: the owner writes, the group reads and connects.
constexpr mode_t kSharedDirMode = 0750;
constexpr mode_t kSharedSocketMode = 0660;
constexpr mode_t kOwnerDirMode = 0700;

// Checks the node directory `dir`, open as `fd` with the status `st`, for this process, and
// adjusts it when this process owns it: without the group setting a wider mode than 0700 is
// narrowed to it, except the shared mode 0750 that only the owner can have set (its tools run
// without the setting and must not lock the group out); with the setting the directory goes to
// the group with mode 0750. A directory of another user is
// taken only when it admits this process through its group: mode 0750 (the owner alone writes),
// its group one of this process's. Returns 0, or -1 with errno: EACCES for a directory this
// process may not use (the refusal is printed once on standard error: the directory, and the
// owner and group it needs), EINVAL for a group setting that names no group.
int NodeDirAdmit(int fd, const std::string &dir, const struct stat &st);

// Prints the refusal for `dir` when it cannot even be opened (EACCES): the same text as
// NodeDirAdmit's. Leaves errno as it was.
void NodeDirRefuse(const std::string &dir);

// True once this process reached a node directory of another user as a member of its group:
// it is a client only, its channels get no socket.
bool NodeIsGuest();

// Gives the socket `name`, just bound in the node directory open as `dirfd`, to the node's
// group with mode 0660 when this process shares its node. 0, or -1 with errno.
int NodeSocketShare(int dirfd, const std::string &name);

}  // namespace pf
