// The node launcher: starts the real programs of a node in a fresh directory, shows them and
// stops them; start-up failures leave nothing running.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "servers/sv_launch.h"
#include "tests/support/ts_temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};

constexpr const char *kPrograms[] = {"zorvek", "brumel", "vxserver", "quorlog", "qlweb"};

using sv::BuildDir;

// Runs `argv` to its end on the node `node_dir`, its standard output and error both in
// `*out`; its exit status, or -1.
int RunProgram(const std::vector<std::string> &argv, const std::string &node_dir,
               std::string *out) {
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 2>&1"};
  args.insert(args.end(), argv.begin(), argv.end());
  return sv::ServerProcess::Run("/bin/sh", args, node_dir, out);
}

// The pids of the running processes of `program` on the node `node_dir` (their environment
// names it), from /proc.
std::vector<pid_t> NodeProcesses(const std::string &program, const std::string &node_dir) {
  const std::string entry = "QUORLOG_NODE_DIR=" + node_dir;
  std::vector<pid_t> pids;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm != program) continue;
    std::ifstream environ(e.path() / "environ");
    for (std::string var; std::getline(environ, var, '\0');) {
      if (var == entry) pids.push_back(std::stoi(pid));
    }
  }
  return pids;
}

size_t FileBytes(const std::string &dir) {
  size_t bytes = 0;
  if (!fs::is_directory(dir)) return 0;
  for (const auto &e : fs::directory_iterator(dir)) bytes += fs::file_size(e.path());
  return bytes;
}

class QlnodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    node_ = dir_ + "/node";
    setenv("QLNODE_RATE", "50", 1);
  }

  void TearDown() override {
    std::string out;
    Qlnode({"stop"}, &out);
    // What a failed test left running on the node goes too.
    for (const char *p : kPrograms) {
      for (pid_t pid : NodeProcesses(p, node_)) kill(pid, SIGKILL);
    }
  }

  int Qlnode(std::vector<std::string> args, std::string *out) {
    std::vector<std::string> argv{"bash", std::string(QL_SOURCE_DIR) + "/tools/qlnode"};
    argv.push_back(args.front());
    argv.insert(argv.end(), {"--node", node_});
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return RunProgram(argv, node_, out);
  }

  ts::TempDir tmp_{"qlnode"};
  std::string dir_, node_;
};

TEST_F(QlnodeTest, StartsRecordsShowsAndStopsTheNode) {
  std::string out;
  // Any free port, so that a node running on this machine does not stand in the way.
  ASSERT_EQ(Qlnode({"start", "--simulate", "--bin", BuildDir(), "--web", "127.0.0.1:0"}, &out), 0)
      << out;
  for (const char *p : {"zorvek", "brumel", "vxserver", "quorlog", "qlweb"}) {
    EXPECT_THAT(out, HasSubstr(std::string(p) + " ready")) << out;
  }
  EXPECT_THAT(out, HasSubstr("qlweb serves the trend page and the API on http://127.0.0.1:"));
  out.clear();
  EXPECT_EQ(Qlnode({"status"}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("quorlog running"));
  EXPECT_THAT(out, HasSubstr("histories in " + node_ + "/histories"));

  // The simulated points reach the historian: the query client sees them.
  const std::string qlquery = BuildDir() + "/tools/qlquery";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t lines = 0;
  while (lines < 6 && std::chrono::steady_clock::now() < deadline) {
    std::string csv;
    RunProgram({qlquery, "--node", node_, "range", "Ferolt_24_0303", "--from", "-1min"}, node_,
               &csv);
    lines = static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(lines, 6u);

  out.clear();
  ASSERT_EQ(Qlnode({"stop"}, &out), 0) << out;
  EXPECT_LT(out.find("qlweb stopped"), out.find("quorlog stopped")) << out;
  EXPECT_LT(out.find("quorlog stopped"), out.find("zorvek stopped")) << out;
  // The stop flushed every history.
  for (const char *p : kPoints) EXPECT_GE(FileBytes(node_ + "/histories/" + p), 5 * 16u) << p;
  std::ifstream log(node_ + "/quorlog.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("stopping on signal 15"));

  out.clear();
  EXPECT_EQ(Qlnode({"status"}, &out), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') - 1, 5);  // five "stopped", the histories
  EXPECT_THAT(out, testing::Not(HasSubstr("running")));
}

TEST_F(QlnodeTest, HistorianThatCannotStartLeavesNothingRunning) {
  std::ofstream(dir_ + "/file") << "not a directory";
  std::string out;
  EXPECT_EQ(Qlnode({"start", "--bin", BuildDir(), "--histories", dir_ + "/file/histories"}, &out),
            1);
  EXPECT_THAT(out, HasSubstr("mkdir"));
  out.clear();
  // The histories directory could not even be made by the launcher; the historian would say:
  fs::create_directories(dir_ + "/histories");
  std::ofstream(dir_ + "/histories/Ferolt_24_0502") << "not a directory";
  EXPECT_EQ(Qlnode({"start", "--bin", BuildDir(), "--histories", dir_ + "/histories"}, &out), 1);
  EXPECT_THAT(out, HasSubstr("quorlog ended during start-up"));
  EXPECT_THAT(out, HasSubstr(dir_ + "/histories/Ferolt_24_0502 cannot be created or written"));
  out.clear();
  EXPECT_EQ(Qlnode({"status"}, &out), 1);
  EXPECT_THAT(out, testing::Not(HasSubstr("running"))) << out;
}

TEST_F(QlnodeTest, ConfigurationFileGoesToTheHistorian) {
  const std::string config = dir_ + "/plant.toml";
  std::ofstream(config) << "[[point]]\nname = \"Ferolt_14_0117\"\ndomain = \"default\"\n"
                           "description = \"Feed pressure\"\n";
  std::string out;
  ASSERT_EQ(Qlnode({"start", "--simulate", "--config", config, "--bin", BuildDir()}, &out), 0)
      << out;
  std::string csv;
  EXPECT_EQ(RunProgram({BuildDir() + "/tools/qlquery", "--node", node_, "points"}, node_, &csv), 0);
  EXPECT_THAT(csv, HasSubstr("\nFerolt_14_0117,default,Feed pressure,"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;  // the header and one point
  out.clear();
  EXPECT_EQ(Qlnode({"start", "--config", dir_ + "/none.toml"}, &out), 1);
  EXPECT_THAT(out, HasSubstr("no configuration file"));
}

TEST_F(QlnodeTest, MissingProgramsAreNamed) {
  fs::create_directories(dir_ + "/empty");
  std::string out;
  EXPECT_EQ(Qlnode({"start", "--bin", dir_ + "/empty"}, &out), 1);
  EXPECT_THAT(out, HasSubstr(dir_ + "/empty/servers/zorvek is missing"));
  // An option without its value is a usage error that names it.
  for (const char *option : {"--node", "--histories", "--config", "--bin", "--web"}) {
    EXPECT_EQ(Qlnode({"start", option}, &out), 2) << option;
    EXPECT_THAT(out, HasSubstr(std::string("qlnode: ") + option + " needs ")) << option;
  }
}

// A restart appends to the logs: the earlier run's lines stay, and its ready line is not taken
// for the new run's (a historian that fails at its second start is reported as such).
TEST_F(QlnodeTest, LogsOfEarlierRunsStayAndOnlyANewReadyLineCounts) {
  std::string out;
  ASSERT_EQ(Qlnode({"start", "--bin", BuildDir()}, &out), 0) << out;
  ASSERT_EQ(Qlnode({"stop"}, &out), 0) << out;
  fs::remove_all(node_ + "/histories/Ferolt_24_0502");
  std::ofstream(node_ + "/histories/Ferolt_24_0502") << "not a directory";
  out.clear();
  EXPECT_EQ(Qlnode({"start", "--bin", BuildDir()}, &out), 1);
  EXPECT_THAT(out, HasSubstr("quorlog ended during start-up")) << out;
  std::ifstream log(node_ + "/quorlog.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("quorlog: ready"));  // the first run's line is still there
  EXPECT_THAT(text, HasSubstr("stopping on signal 15"));
  EXPECT_THAT(text, HasSubstr("Ferolt_24_0502 cannot be created or written"));
  EXPECT_LT(text.find("quorlog: ready"), text.find("cannot be created")) << text;
  out.clear();
  std::ifstream zlog(node_ + "/zorvek.log");
  std::string ztext((std::istreambuf_iterator<char>(zlog)), std::istreambuf_iterator<char>());
  size_t first = ztext.find("zorvek: ready");
  ASSERT_NE(first, std::string::npos) << ztext;
  EXPECT_NE(ztext.find("zorvek: ready", first + 1), std::string::npos) << ztext;  // both runs
}

std::string FileText(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two starts at once on one node: one starts the programs, the other waits for it and finds them
// running. One copy of each program runs, its pid file names it, and a stop ends them all (each
// program used to start twice, the pid file of the copy that died stayed, and the stop left the
// running copies behind).
TEST_F(QlnodeTest, TwoStartsAtOnceRunOneNodeThatAStopEnds) {
  const std::string starts =
      "bash \"$0\" start --node \"$1\" --bin \"$2\" --web 127.0.0.1:0 >\"$3/a\" 2>&1 & a=$!; "
      "bash \"$0\" start --node \"$1\" --bin \"$2\" --web 127.0.0.1:0 >\"$3/b\" 2>&1 & b=$!; "
      "wait $a; echo \"a $?\"; wait $b; echo \"b $?\"";
  std::string out;
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", starts, std::string(QL_SOURCE_DIR) + "/tools/qlnode",
                        node_, BuildDir(), dir_},
                       node_, &out),
            0);
  const std::string a = FileText(dir_ + "/a"), b = FileText(dir_ + "/b");
  EXPECT_EQ(out, "a 0\nb 0\n") << a << b;
  for (const std::string &text : {a, b})
    EXPECT_THAT(text, HasSubstr("node " + node_ + " is running"));
  for (const char *p : kPrograms) {
    const std::string started = std::string(p) + " ready (pid ";
    const std::string found = std::string(p) + " already running (pid ";
    const bool a_started = a.find(started) != std::string::npos;
    EXPECT_NE(a_started, b.find(started) != std::string::npos) << p << "\n" << a << b;
    EXPECT_THAT(a_started ? b : a, HasSubstr(found)) << a << b;
    const std::vector<pid_t> running = NodeProcesses(p, node_);
    ASSERT_EQ(running.size(), 1u) << p << "\n" << a << b;
    std::string pid_file;
    std::getline(std::ifstream(node_ + "/" + p + ".pid"), pid_file);
    EXPECT_EQ(pid_file, std::to_string(running[0])) << p;
  }

  out.clear();
  ASSERT_EQ(Qlnode({"stop"}, &out), 0) << out;
  for (const char *p : kPrograms) EXPECT_TRUE(NodeProcesses(p, node_).empty()) << p << "\n" << out;
  // The next start finds a node that it can start.
  out.clear();
  EXPECT_EQ(Qlnode({"start", "--bin", BuildDir(), "--web", "127.0.0.1:0"}, &out), 0) << out;
}

// A command that would change a node another command holds waits for it a bounded time, then
// fails and says why; status, which changes nothing, does not wait.
TEST_F(QlnodeTest, ANodeThatAnotherCommandHoldsIsLeftAloneAfterTheWait) {
  fs::create_directories(node_);
  const int lock = open((node_ + "/qlnode.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  setenv("QLNODE_LOCK_TIMEOUT", "1", 1);
  std::string out;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Qlnode({"start", "--bin", BuildDir(), "--web", "127.0.0.1:0"}, &out), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_THAT(out, HasSubstr("qlnode: the node " + node_ + " is still locked after 1s"));
  EXPECT_FALSE(fs::exists(node_ + "/zorvek.pid")) << out;
  out.clear();
  EXPECT_EQ(Qlnode({"stop"}, &out), 1);
  EXPECT_THAT(out, HasSubstr("is still locked")) << out;
  EXPECT_EQ(Qlnode({"status"}, &out), 1);
  EXPECT_THAT(out, HasSubstr("zorvek stopped"));
  close(lock);
  out.clear();
  EXPECT_EQ(Qlnode({"stop"}, &out), 0) << out;
  unsetenv("QLNODE_LOCK_TIMEOUT");
}

// A pid file left behind may name a process that is not the program: it is not signalled.
TEST_F(QlnodeTest, StalePidFileOfAnotherProcessIsIgnored) {
  fs::create_directories(node_);
  std::ofstream(node_ + "/quorlog.pid") << getpid() << "\n";
  std::string out;
  EXPECT_EQ(Qlnode({"status"}, &out), 1);
  EXPECT_THAT(out, HasSubstr("quorlog stopped"));
  out.clear();
  EXPECT_EQ(Qlnode({"stop"}, &out), 0);
  EXPECT_FALSE(fs::exists(node_ + "/quorlog.pid"));
}

}  // namespace

namespace {

// Without --node and QUORLOG_NODE_DIR the launcher takes the node directory every program
// takes ($XDG_RUNTIME_DIR/quorlog-node here), and only start makes it.
TEST_F(QlnodeTest, DefaultsToTheNodeDirectoryOfThePrograms) {
  const std::string script = std::string(QL_SOURCE_DIR) + "/tools/qlnode";
  std::string out;
  const std::string env = "unset QUORLOG_NODE_DIR; export XDG_RUNTIME_DIR=" + dir_ + "; ";
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", env + "exec bash " + script + " status"}, node_, &out), 1);
  EXPECT_NE(out.find("the node directory " + dir_ + "/quorlog-node does not exist"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir_ + "/quorlog-node"));
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", env + "exec bash " + script + " stop"}, node_, &out), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/quorlog-node"));
}

}  // namespace
