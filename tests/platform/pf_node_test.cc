// The node directory, node names and priorities.
#include "platform/pf_node.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/pf_kernel.h"
#include "tests/platform/pf_test_util.h"

namespace {

// Exercises the choice, creation, guarding and sweeping of the node directory, then the answers
// for node names and priorities. The tests steer the layer through environment variables and
// through files they plant under base_ and dir_, then look at the file system to see what a call
// did. A channel leaves a socket in the directory, and creating a later channel clears those whose
// process has ended. Several tests therefore spawn a child and wait for it first, so that its pid
// no longer names a process. Cases that need a second owner run only as root.
class NodeTest : public pftest::NodeDirTest {};

std::string HostName() {
  char name[256] = {};
  // One byte is held back and the array starts zeroed, so the name ends in a zero even when
  // gethostname cuts it short.
  gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(NodeTest, DirectoryComesFromTheEnvironmentWithPerUserDefault) {
  EXPECT_EQ(pf::NodeDirPath(), dir_);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative setting is resolved against the current directory, so the result is absolute either
  // way.
  setenv("QUORLOG_NODE_DIR", "rel/node", 1);
  EXPECT_EQ(pf::NodeDirPath(), std::string(cwd) + "/rel/node");
  unsetenv("QUORLOG_NODE_DIR");
  // With the variable unset the runtime directory comes next, and only without that the /tmp name,
  // which carries the uid to keep users apart.
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(pf::NodeDirPath(), "/run/user/77/quorlog-node");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(pf::NodeDirPath(), "/tmp/quorlog-node-" + std::to_string(getuid()));
}

TEST_F(NodeTest, DirectoryIsCreatedPrivateAndChecked) {
  // The test makes neither a nor b, so NodeDirPrepare has to create the parents as well.
  std::string deep = base_ + "/a/b/node";
  ASSERT_EQ(pf::NodeDirPrepare(deep), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(chmod(deep.c_str(), 0755), 0);
  ASSERT_EQ(pf::NodeDirPrepare(deep), 0);
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a wider mode is narrowed";

  std::string file = base_ + "/plain";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(pf::NodeDirPrepare(file), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // Only NodeDirPath makes a relative path absolute; handed one directly, NodeDirPrepare refuses
  // it.
  EXPECT_EQ(pf::NodeDirPrepare("relative/dir"), -1);
  EXPECT_EQ(errno, EINVAL);

  if (geteuid() == 0) {  // only root can give a directory to someone else
    // This comes after the other uses of deep because it gives the directory away. Root could
    // still enter and change it, so the EACCES has to come from a check of the owner.
    ASSERT_EQ(chown(deep.c_str(), 65534, 65534), 0);
    EXPECT_EQ(pf::NodeDirPrepare(deep), -1);
    EXPECT_EQ(errno, EACCES);
  }

  // The layer prepares the directory of the environment itself.
  ASSERT_GT(pf::ChannelCreate(0), 0);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NodeTest, SocketsOfDeadProcessesAreClearedWhenAChannelBinds) {
  // The channel id travels back as the exit status, which can carry no more than 255.
  pid_t child = pftest::Spawn([] { return pf::ChannelCreate(0); });  // ends without cleanup
  int chid = pftest::WaitExit(child);
  ASSERT_GT(chid, 0);
  // Sockets are named by pid and channel id: channel 1 of process 4321 is c4321.1.
  std::string name = dir_ + "/c" + std::to_string(child) + "." + std::to_string(chid);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0) << "the child left its socket";
  ASSERT_GT(pf::ChannelCreate(0), 0);
  EXPECT_EQ(stat(name.c_str(), &st), -1);
}

// A link in the node directory's place is followed only when it is the user's own: another
// user's link is refused, and what it points at is left as it was.
TEST_F(NodeTest, LinkInThePlaceOfTheDirectoryIsFollowedOnlyWhenItIsTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to someone else";
  struct Case {
    uid_t link_owner;
    int result, error;
    mode_t target_mode;  // afterwards
  } cases[] = {
      {65534, -1, EACCES, 0755},  // planted by another user: not followed, nothing changed
      {0, 0, 0, 0700},            // the user's own: followed, the target narrowed
  };
  // Numbering gives each case a fresh pair, target0 with link0 and then target1 with link1.
  int n = 0;
  for (const Case &c : cases) {
    std::string target = base_ + "/target" + std::to_string(n);
    std::string link = base_ + "/link" + std::to_string(n++);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // The umask can cut the mode given to mkdir; chmod sets exactly 0755, so an untouched target
    // can be told from a narrowed one.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself, where chown would follow it and change the target's owner.
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    errno = 0;
    EXPECT_EQ(pf::NodeDirPrepare(link), c.result) << c.link_owner;
    EXPECT_EQ(c.result != 0 ? errno : 0, c.error) << c.link_owner;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.target_mode) << c.link_owner;
  }
}

// Only the user's own sockets of dead processes are removed from the node directory: never a
// file of another kind, never another user's.
TEST_F(NodeTest, SweepRemovesOnlyTheUsersOwnSocketsOfDeadProcesses) {
  ASSERT_EQ(pf::NodeDirPrepare(dir_), 0);
  pid_t dead = pftest::Spawn([] { return 0; });
  ASSERT_EQ(pftest::WaitExit(dead), 0);
  struct Case {
    const char *kind;
    bool socket;
    uid_t owner;
    bool removed;
  } cases[] = {
      {"own socket", true, getuid(), true},
      {"plain file", false, getuid(), false},
      {"another user's socket", true, 65534, false},
  };
  std::vector<std::string> names;
  int chid = 1;
  for (const Case &c : cases) {
    // Without root the socket can't be given away, so that case is left out here and in the
    // checking loop below.
    if (c.owner != getuid() && geteuid() != 0) continue;
    std::string path = dir_ + "/c" + std::to_string(dead) + "." + std::to_string(chid++);
    names.push_back(path);
    if (c.socket) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      // The path must be strictly shorter than sun_path, since the copy below takes its
      // terminating zero too.
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
      // Closing the descriptor leaves the bound name in the directory, just as a process that
      // ended without cleanup would.
      close(fd);
    } else {
      FILE *f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
    }
    ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0);
  }
  setenv("QUORLOG_NODE_DIR", base_.c_str(), 1);  // another directory first, so that the next
  ASSERT_GT(pf::ChannelCreate(0), 0);            // channel of dir_ sweeps it again
  setenv("QUORLOG_NODE_DIR", dir_.c_str(), 1);
  ASSERT_GT(pf::ChannelCreate(0), 0);
  // Advances only for cases that were not skipped, which keeps names in step with cases.
  size_t i = 0;
  for (const Case &c : cases) {
    if (c.owner != getuid() && geteuid() != 0) continue;
    struct stat st;
    // lstat fails once the entry is gone, so a nonzero result means removed.
    EXPECT_EQ(lstat(names[i++].c_str(), &st) != 0, c.removed) << c.kind;
  }
}

TEST_F(NodeTest, OnlyTheLocalNodeIsKnown) {
  std::string host = HostName();
  char *end = nullptr;
  EXPECT_EQ(pf::netmgr_strtond(host.c_str(), &end), 0);
  EXPECT_EQ(*end, '\0');
  // A /net/ prefix is taken off with the host name, and end is left at the slash that starts the
  // rest, here "/dev/x".
  std::string net = "/net/" + host + "/dev/x";
  EXPECT_EQ(pf::netmgr_strtond(net.c_str(), &end), 0);
  EXPECT_STREQ(end, "/dev/x");
  // An empty name means the local node, and end may be null.
  EXPECT_EQ(pf::netmgr_strtond("", nullptr), 0);
  EXPECT_EQ(pf::netmgr_strtond("nodeb", nullptr), -1);
  EXPECT_EQ(errno, ENOTSUP);

  char buf[256];
  EXPECT_EQ(pf::netmgr_ndtostr(0, 0, buf, sizeof buf), static_cast<int>(host.size()));
  EXPECT_EQ(buf, host);
  // A buffer of host.size() bytes has no room for the terminating zero: a host name of 5
  // characters needs 6 bytes, though the call above returns 5.
  EXPECT_EQ(pf::netmgr_ndtostr(0, 0, buf, host.size()), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(pf::netmgr_ndtostr(0x59, 4, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOTSUP);

  EXPECT_EQ(pf::netmgr_remote_nd(0, 0), 0);
  EXPECT_EQ(pf::netmgr_remote_nd(2, 0), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(NodeTest, PriorityIsFixed) {
  EXPECT_EQ(pf::getprio(0), pf::kDefaultPriority);
  EXPECT_EQ(pf::getprio(getpid()), pf::kDefaultPriority);
  // The child has been waited for, so its pid is unknown to the system and getprio reports ESRCH
  // instead of the fixed value.
  pid_t gone = pftest::Spawn([] { return 0; });
  ASSERT_EQ(pftest::WaitExit(gone), 0);
  EXPECT_EQ(pf::getprio(gone), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
