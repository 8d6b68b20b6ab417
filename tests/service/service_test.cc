// The daemons under a service manager: each tells a test NOTIFY_SOCKET "READY=1" only once it
// serves and "STOPPING=1" when SIGTERM stops it; its log lines carry the journal's "<N>"
// priorities when JOURNAL_STREAM names its standard error, and a time stamp and level otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ip_task.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "platform/pf_resmgr.h"
#include "servers/sv_launch.h"
#include "tests/support/ts_node.h"
#include "tests/support/ts_spawn.h"

namespace {

namespace fs = std::filesystem;
constexpr int kWaitMs = 10000;

std::string Program(const std::string &relative) {
  return sv::BuildDir() + "/" + relative;
}

// A datagram socket that plays the service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next notice, or "" when none comes within `timeout_ms`.
  std::string Next(int timeout_ms = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A daemon started with its standard output and error in a file, whose device and inode the
// environment can name as JOURNAL_STREAM ("@journal"), and the given extra environment.
class Daemon {
 public:
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &env, const std::string &log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The journal's mark of the stream is its device and inode.
    struct stat st;
    fstat(fd, &st);
    std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, STDERR_FILENO);
      dup2(fd, STDOUT_FILENO);
      for (const std::string &e : env) {
        std::string name = e.substr(0, e.find('='));
        std::string value = e.substr(e.find('=') + 1);
        if (value == "@journal") value = journal;
        setenv(name.c_str(), value.c_str(), 1);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fd);
    return pid_ > 0;
  }
  // SIGTERM (0 sends nothing), then the exit status, or -1 when it did not end normally.
  int Stop(int signal = SIGTERM) {
    if (signal != 0) kill(pid_, signal);
    int status = 0;
    bool ended = sv::WaitExit(pid_, sv::Clock::now() + std::chrono::seconds(10), &status);
    if (!ended) kill(pid_, SIGKILL), waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceTest : public testing::Test {
 protected:
  // Starts the peers a daemon needs (zorvek, brumel, vxserver), each once it printed its ready
  // line.
  void StartPeers(int count) {
    const char *peers[] = {"servers/zorvek", "servers/brumel", "servers/vxserver"};
    for (int i = 0; i < count; i++) {
      peers_.push_back(std::make_unique<sv::ServerProcess>());
      ASSERT_TRUE(peers_.back()->Start(Program(peers[i]), {}, node_.node()))
          << peers_.back()->error();
    }
  }

  ts::NodeDir node_{"ql-service"};
  const std::string dir_ = node_.root();
  std::vector<std::unique_ptr<sv::ServerProcess>> peers_;
};

bool NameKnown(const char *name) {
  IP_Task task{};
  bool known = IP_ZorvekLookup(name, &task) == 0;
  IP_TaskFreeTexts(&task);
  return known;
}

struct Case {
  const char *program;
  int peers;                                           // how many of zorvek, brumel, vxserver
                                                       // run before it
  std::function<bool(const std::string &log)> serves;  // true when the daemon answers
  std::vector<std::string> args = {};
};

// qlweb and qlforward answer /metrics on the port their ready lines name last.
bool HttpAnswers(const std::string &log) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t ready = log.find("ready");
  const size_t at = log.rfind(prefix);  // qlforward names its receiver first
  if (ready == std::string::npos || at == std::string::npos || at < ready) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(log.substr(at + prefix.size()))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
  ok = ok && write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1);
  char reply[16] = {};
  ok = ok && read(fd, reply, sizeof reply - 1) > 0 && strstr(reply, " 200") != nullptr;
  close(fd);
  return ok;
}

TEST_F(ServiceTest, ReadyOnlyOnceServingAndStoppingOnSigterm) {
  const Case cases[] = {
      {"servers/zorvek", 0, [](const std::string &) { return IP_ZorvekQueryNameCount() >= 0; }},
      {"servers/brumel", 0,
       [](const std::string &) {
         int fd = pf::open("/dev/brumel/probe", O_RDONLY | O_CREAT);
         if (fd >= 0) pf::close(fd);
         return fd >= 0;
       }},
      {"servers/vxserver", 2, [](const std::string &) { return NameKnown("/vx/default"); }},
      {"historian/quorlog", 3, [](const std::string &) { return NameKnown("quorlog"); }},
      {"qlweb/qlweb", 0, HttpAnswers, {"--listen", "127.0.0.1:0"}},
      {"forward/qlforward",
       3,
       HttpAnswers,
       {"--receiver", "http://127.0.0.1:9/write", "--listen", "127.0.0.1:0", "--spool",
        node_.root() + "/spool"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    StartPeers(c.peers);
    NotifySocket notify(dir_ + "/notify");
    ASSERT_TRUE(notify.ok());
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(Program(c.program), c.args, {"NOTIFY_SOCKET=" + dir_ + "/notify"},
                             dir_ + "/log"));
    std::string ready = notify.Next();
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << ReadFile(dir_ + "/log");
    EXPECT_NE(ready.find("STATUS="), std::string::npos) << ready;
    EXPECT_TRUE(c.serves(ReadFile(dir_ + "/log"))) << ReadFile(dir_ + "/log");
    EXPECT_EQ(notify.Next(200), "");  // nothing more until the stop
    int status = daemon.Stop(SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(status, 0) << ReadFile(dir_ + "/log");
    for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) EXPECT_EQ((*it)->Stop(), 0);
    peers_.clear();
    fs::remove(dir_ + "/notify");
  }
}

TEST_F(ServiceTest, DaemonThatCannotServeNeverSaysReady) {
  StartPeers(1);  // a zorvek serves: a second one cannot attach the path
  NotifySocket notify(dir_ + "/notify");
  ASSERT_TRUE(notify.ok());
  Daemon second;
  ASSERT_TRUE(second.Start(Program("servers/zorvek"), {}, {"NOTIFY_SOCKET=" + dir_ + "/notify"},
                           dir_ + "/log"));
  EXPECT_EQ(second.Stop(0), 1);
  EXPECT_EQ(notify.Next(100), "");
  // A historian without its peers ends without a word to the service manager either.
  Daemon historian;
  peers_[0]->Stop();
  ASSERT_TRUE(historian.Start(Program("historian/quorlog"), {},
                              {"NOTIFY_SOCKET=" + dir_ + "/notify"}, dir_ + "/log"));
  EXPECT_EQ(historian.Stop(0), 1);
  EXPECT_EQ(notify.Next(100), "");
}

TEST_F(ServiceTest, LinesCarryJournalPrioritiesUnderSystemdAndTimeStampsElsewhere) {
  StartPeers(1);  // serves the test's node; each case runs its own zorvek on another
  struct LogCase {
    const char *journal;  // JOURNAL_STREAM, "@journal" for the log file's own
    const char *pattern;  // what the ready line looks like
  };
  const LogCase cases[] = {
      {"@journal", "<5>zorvek: ready on /dev/zorvek"},
      // Another stream's mark (the log went elsewhere than the journal): time stamps.
      {"1:1",
       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d notice zorvek: ready on /dev/zorvek)"},
      {nullptr,
       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d notice zorvek: ready on /dev/zorvek)"},
  };
  for (const LogCase &c : cases) {
    SCOPED_TRACE(c.journal != nullptr ? c.journal : "no JOURNAL_STREAM");
    std::vector<std::string> env;
    if (c.journal != nullptr) env.push_back(std::string("JOURNAL_STREAM=") + c.journal);
    Daemon zorvek;
    std::string log = dir_ + "/zorvek.log";
    std::string node2 = dir_ + "/node2";
    fs::remove_all(node2);
    ASSERT_TRUE(zorvek.Start(Program("servers/zorvek"), {"--node", node2}, env, log));
    for (int i = 0; i < 200 && ReadFile(log).find("ready") == std::string::npos; i++) usleep(10000);
    EXPECT_EQ(zorvek.Stop(), 0);
    std::string text = ReadFile(log);
    std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(c.pattern))) << text;
  }
  // An error goes out at level err: a second name server on the test's node cannot attach.
  Daemon second;
  ASSERT_TRUE(second.Start(Program("servers/zorvek"), {}, {"JOURNAL_STREAM=@journal"},
                           dir_ + "/second.log"));
  EXPECT_EQ(second.Stop(0), 1);
  EXPECT_EQ(ReadFile(dir_ + "/second.log").rfind("<3>zorvek: cannot attach /dev/zorvek", 0), 0u)
      << ReadFile(dir_ + "/second.log");
}

}  // namespace
