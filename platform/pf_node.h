// The node directory: where the channels and attached paths of one node live. Every program of
// a node finds it in the environment variable QUORLOG_NODE_DIR; without it the default is
// $XDG_RUNTIME_DIR/quorlog-node, else /tmp/quorlog-node-<uid>. Used by the layer itself, and by
// tools and tests that want to show or prepare the directory.
#pragma once

#include <string>

namespace pf {

constexpr const char *kNodeDirVariable = "QUORLOG_NODE_DIR";

// The node directory as the environment names it now (not created).
std::string NodeDirPath();

// Creates the node directory when missing (mode 0700, parents included) and checks that it
// belongs to this user (or admits this process through its group, pf_share.h); a mode wider
// than 0700 is narrowed. A symbolic link in its place is
// followed only when it is the user's own. Returns 0, or -1 with errno (EACCES when it or the
// link belongs to someone else, ENOTDIR when it is no directory).
int NodeDirPrepare(const std::string &dir);
// The same, keeping the directory open: a descriptor (close-on-exec) that every check was
// made on, or -1 with errno.
int NodeDirOpen(const std::string &dir);

}  // namespace pf
