// The node directory, node names and priorities.
#include "platform/pf_node.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_kernel.h"
#include "tests/platform/pf_test_util.h"

namespace {

class NodeTest : public pftest::NodeDirTest {};

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(NodeTest, DirectoryComesFromTheEnvironmentWithPerUserDefault) {
  EXPECT_EQ(pf::NodeDirPath(), dir_);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  setenv("QUORLOG_NODE_DIR", "rel/node", 1);
  EXPECT_EQ(pf::NodeDirPath(), std::string(cwd) + "/rel/node");
  unsetenv("QUORLOG_NODE_DIR");
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(pf::NodeDirPath(), "/run/user/77/quorlog-node");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(pf::NodeDirPath(), "/tmp/quorlog-node-" + std::to_string(getuid()));
}

TEST_F(NodeTest, DirectoryIsCreatedPrivateAndChecked) {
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
  EXPECT_EQ(pf::NodeDirPrepare("relative/dir"), -1);
  EXPECT_EQ(errno, EINVAL);

  if (geteuid() == 0) {  // only root can give a directory to someone else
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
  pid_t child = pftest::Spawn([] { return pf::ChannelCreate(0); });  // ends without cleanup
  int chid = pftest::WaitExit(child);
  ASSERT_GT(chid, 0);
  std::string name = dir_ + "/c" + std::to_string(child) + "." + std::to_string(chid);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0) << "the child left its socket";
  ASSERT_GT(pf::ChannelCreate(0), 0);
  EXPECT_EQ(stat(name.c_str(), &st), -1);
}

TEST_F(NodeTest, OnlyTheLocalNodeIsKnown) {
  std::string host = HostName();
  char *end = nullptr;
  EXPECT_EQ(pf::netmgr_strtond(host.c_str(), &end), 0);
  EXPECT_EQ(*end, '\0');
  std::string net = "/net/" + host + "/dev/x";
  EXPECT_EQ(pf::netmgr_strtond(net.c_str(), &end), 0);
  EXPECT_STREQ(end, "/dev/x");
  EXPECT_EQ(pf::netmgr_strtond("", nullptr), 0);
  EXPECT_EQ(pf::netmgr_strtond("nodeb", nullptr), -1);
  EXPECT_EQ(errno, ENOTSUP);

  char buf[256];
  EXPECT_EQ(pf::netmgr_ndtostr(0, 0, buf, sizeof buf), static_cast<int>(host.size()));
  EXPECT_EQ(buf, host);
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
  pid_t gone = pftest::Spawn([] { return 0; });
  ASSERT_EQ(pftest::WaitExit(gone), 0);
  EXPECT_EQ(pf::getprio(gone), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
