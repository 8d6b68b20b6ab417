// A node shared with one group (QUORLOG_NODE_GROUP): a user of the group queries the historian,
// a user outside it is told which directory, owner and group it needs, and the member is a
// client only: it cannot register a name, make a queue, write into the historian's queue,
// delete data files or end the historian. Needs root to make the two users and the group (CI
// runs as root); skipped otherwise.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "servers/sv_launch.h"
#include "tests/support/ts_node.h"
#include "tests/support/ts_spawn.h"

namespace {

using testing::HasSubstr;
using ts::Program;

// Runs a command of the system; true when it exits 0.
bool System(const std::string &command) {
  return std::system(command.c_str()) == 0;
}

// Runs `argv` as `user` (with the user's groups) on the node `node`, standard output and error
// together in `*out`. The exit status, or -1.
int RunAs(const std::string &user, const std::vector<std::string> &argv, const std::string &node,
          std::string *out) {
  const passwd *pw = getpwnam(user.c_str());
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
    unsetenv("QUORLOG_NODE_GROUP");
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char chunk[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out->append(chunk, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GroupAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test group and two test users";
    const std::string id = std::to_string(getpid());
    group_ = "qlg" + id;
    member_ = "qlm" + id;
    outsider_ = "qlo" + id;
    ASSERT_TRUE(System("groupadd " + group_));
    made_ = true;
    ASSERT_TRUE(
        System("useradd -M -N -g nogroup -s /usr/sbin/nologin -G " + group_ + " " + member_));
    ASSERT_TRUE(System("useradd -M -N -g nogroup -s /usr/sbin/nologin " + outsider_));
    // Others reach the node directory through its parent; the node itself decides who enters.
    chmod(node_.root().c_str(), 0711);
  }
  void TearDown() override {
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) (*it)->Stop();
    servers_.clear();
    unsetenv("QUORLOG_NODE_GROUP");
    if (!made_) return;
    System("userdel " + member_ + " 2>/dev/null");
    System("userdel " + outsider_ + " 2>/dev/null");
    System("groupdel " + group_ + " 2>/dev/null");
  }
  // The node's four programs as root, sharing the node with the test group when `shared`.
  void StartNode(bool shared) {
    if (shared) setenv("QUORLOG_NODE_GROUP", group_.c_str(), 1);
    for (const char *p :
         {"servers/zorvek", "servers/brumel", "servers/vxserver", "historian/quorlog"}) {
      servers_.push_back(std::make_unique<sv::ServerProcess>());
      ASSERT_TRUE(servers_.back()->Start(Program(p), {}, node_.node())) << servers_.back()->error();
    }
  }
  int AsOwner(const std::vector<std::string> &argv, std::string *out) {
    return sv::ServerProcess::Run(argv[0], {argv.begin() + 1, argv.end()}, node_.node(), out);
  }

  ts::NodeDir node_{"ql-group"};
  std::string group_, member_, outsider_;
  bool made_ = false;
  std::vector<std::unique_ptr<sv::ServerProcess>> servers_;
};

TEST_F(GroupAccessTest, MemberQueriesOutsiderIsToldWhatItNeedsMemberIsAClientOnly) {
  ASSERT_NO_FATAL_FAILURE(StartNode(true));
  struct stat st;
  ASSERT_EQ(stat(node_.node().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, getgrnam(group_.c_str())->gr_gid);

  std::string out;
  ASSERT_EQ(AsOwner({Program("tools/vxpoint"), "write", "Ferolt_14_0117", "42.5"}, &out), 0) << out;
  usleep(300000);
  ASSERT_EQ(AsOwner({Program("tools/qlquery"), "flush"}, &out), 0) << out;

  const std::vector<std::string> range{Program("tools/qlquery"), "range", "Ferolt_14_0117",
                                       "--from", "-10min"};
  out.clear();
  EXPECT_EQ(RunAs(member_, range, node_.node(), &out), 0) << out;
  EXPECT_THAT(out, HasSubstr(",42.5\n"));

  out.clear();
  EXPECT_EQ(RunAs(outsider_, range, node_.node(), &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("the node directory " + node_.node() + " belongs to user root and " +
                             "group " + group_ + " (mode 0750): run as user root or as a " +
                             "member of group " + group_));

  out.clear();
  EXPECT_EQ(RunAs(member_,
                  {Program("tests/service/ql_guest"), "register", "queue", "write", "end", "flush",
                   "delete"},
                  node_.node(), &out),
            0)
      << out;
  EXPECT_THAT(out, HasSubstr("register refused EPERM"));
  EXPECT_THAT(out, HasSubstr("queue refused EACCES"));
  EXPECT_THAT(out, HasSubstr("write refused EACCES"));
  EXPECT_THAT(out, HasSubstr("end answered Unsupported"));
  EXPECT_THAT(out, HasSubstr("flush answered EOK"));  // the historian went on
  EXPECT_THAT(out, HasSubstr("delete_old_files 1e12 answered ERROR"));
  EXPECT_THAT(out, HasSubstr("delete_old_files1e12 answered ERROR"));

  out.clear();
  EXPECT_EQ(
      RunAs(member_, {Program("tools/qlquery"), "delete-old-files", "--before", "now", "--yes"},
            node_.node(), &out),
      1)
      << out;
  // Nothing the member tried reached the data: the forged value is not in the history.
  out.clear();
  EXPECT_EQ(AsOwner(range, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr(",42.5\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("666")));

  // While the historian is down its name stays free: a member cannot take it, so a client finds
  // no historian instead of the member's answers.
  EXPECT_EQ(servers_.back()->Stop(), 0);
  servers_.pop_back();
  out.clear();
  EXPECT_EQ(RunAs(member_, {Program("tests/service/ql_guest"), "take"}, node_.node(), &out), 0)
      << out;
  EXPECT_THAT(out, HasSubstr("take refused EPERM"));
  out.clear();
  EXPECT_EQ(RunAs(member_, range, node_.node(), &out), 1) << out;
}

TEST_F(GroupAccessTest, WithoutTheSettingOnlyTheOwnerReachesTheNode) {
  ASSERT_NO_FATAL_FAILURE(StartNode(false));
  struct stat st;
  ASSERT_EQ(stat(node_.node().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string out;
  EXPECT_EQ(RunAs(member_, {Program("tools/qlquery"), "flush"}, node_.node(), &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("the node directory " + node_.node() +
                             " admits only its owner, user root (mode 0700)"));
}

}  // namespace
