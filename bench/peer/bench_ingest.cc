// The whole node at work: zorvek, brumel, the point server of the domain "default" and quorlog
// in a fresh node directory, the histories in a fresh directory.
//   - ingest: samples of the historian's ten points written to the point server, one record
//     per write (one report each) and 100 records per write (batched reports), counted from
//     the first write until every sample is in the data files; beside the same samples
//     inserted into SQLite (a table per point, 200 rows per transaction);
//   - reading: a result of one point with 5,000,000 samples read through the request
//     protocol in pages of 125 samples, beside the bound of one raw round trip of the
//     platform layer (60 bytes out, 2,022 back) per page;
//   - one record per write from 8 writer processes, with the ten points and, on a node of its
//     own whose historian records 10,000 points (the plant-scale configuration), with those;
//   - resident memory of every program at the end.
// With --load N, N processes that burn CPU run beside the whole run (the machine busy as with
// a parallel build) and every row says "loaded". --only runs some parts alone (to profile one).
// Usage: bench_ingest [--quick] [--load N] [--only single,batched,parallel,plant,read]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer/bench_table.h"
#include "bench/peer/sqlite_peer.h"
#include "bench/store/bench_common.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "platform/pf_kernel.h"
#include "pointclient/vx_user.h"
#include "servers/sv_launch.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kPoints[] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303"};
constexpr int kPointCount = 10;
constexpr int kBatch = 100;  // records per batched write: ten samples of each point
constexpr int kPage = 125;
constexpr int kDeadlineSeconds = 120;
constexpr int kRounds = 3;
constexpr int kPlantPoints = 10000;  // the points of the plant-scale run

// The parts of the run that --only selects (all by default).
struct Parts {
  bool single = true, batched = true, parallel = true, plant = true, read = true;
};

// A failed step ends the run through main, so that the programs stop and the scratch
// directory goes.
[[noreturn]] void Fail(const std::string &what) {
  throw std::runtime_error(what);
}

std::string BuildDir() {
  if (const char *b = getenv("QL_BUILD_DIR")) return b;
  std::error_code ec;
  const auto exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().parent_path().parent_path().string();
}

// quorlog has no ready line of its own: it runs with its output in a log file and is ready
// once it answers a request.
pid_t StartHistorian(const std::string &program, const std::string &log,
                     const std::vector<std::string> &args = {}) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The name server, queue server and point server of a node directory, started in that order
// and stopped with the object.
struct NodeServers {
  sv::ServerProcess zorvek, brumel, vxserver;
  NodeServers(const std::string &build, const std::string &node) {
    if (!zorvek.Start(build + "/servers/zorvek", {}, node) ||
        !brumel.Start(build + "/servers/brumel", {}, node) ||
        !vxserver.Start(build + "/servers/vxserver",
                        {"--domain", "default", "--backlog", "1000000"}, node))
      Fail("cannot start the servers: " + zorvek.error() + brumel.error() + vxserver.error());
  }
};

struct Historian {
  pid_t pid;
  ~Historian() {
    kill(pid, SIGTERM);
    int status;
    if (!sv::WaitExit(pid, sv::Clock::now() + std::chrono::seconds(5), &status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

long long ResidentKb(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  char line[256];
  long long kb = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atoll(line + 6);
  if (f) fclose(f);
  return kb;
}

// CPU time (user and system) the process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  char buf[1024] = {};
  size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
  if (f) fclose(f);
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');  // the command name may hold spaces
  unsigned long user = 0, sys = 0;
  if (p == nullptr ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2)
    return 0;
  return static_cast<double>(user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long HistoryBytes(const std::string &dir) {
  long long bytes = 0;
  std::error_code ec;
  for (const auto &e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) bytes += static_cast<long long>(e.file_size(ec));
  return bytes;
}

class Client {
 public:
  Client() {
    me_ = IP_ZorvekInit("bench_ingest", nullptr, "bench_ingest", 100, 0);
    msg_ = IP_MsgCreate(nullptr, 0, 0);
    reply_ = IP_MsgCreate(nullptr, 0, 0);
    if (me_ == nullptr || msg_ == nullptr || reply_ == nullptr) Fail("cannot register");
  }
  IP_Task *me() const { return me_; }
  IP_Msg *msg() const { return msg_; }

  // Waits until quorlog is registered and answers.
  void FindHistorian(pid_t pid) {
    const auto deadline = sv::Clock::now() + std::chrono::seconds(20);
    while (sv::Clock::now() < deadline) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) Fail("quorlog ended during start-up");
      if (historian_ == nullptr) historian_ = IP_ZorvekLookupName("quorlog");
      if (historian_ != nullptr && Request("flush") == "EOK") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Fail("quorlog does not answer");
  }

  // One request; the reply's data (text replies without their terminator).
  std::string Request(const std::string &text) {
    IP_MsgBrevan(msg_, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0);
    if (IP_TaskSendSync(me_, historian_, msg_, reply_) != 0) return "";
    const uint32_t n = IP_HeaderLength(reply_->header);
    std::string out(IP_MsgData(reply_), n);
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }
  // The raw reply of the last request.
  const char *ReplyData() const { return IP_MsgData(reply_); }
  uint32_t ReplyLength() const { return IP_HeaderLength(reply_->header); }

 private:
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  IP_Msg *msg_ = nullptr, *reply_ = nullptr;
};

// Sample i of the run: point i % 10, one sample per point and second.
sample SampleOf(int64_t i, double t_start) {
  return {t_start + static_cast<double>(i / kPointCount) + 0.25,
          20.0 + 10.0 * std::sin(static_cast<double>(i) * 0.001)};
}

void SetRecord(PT_Point *p, const sample &s) {
  p->type = PT_REAL;
  p->conf = 100;
  p->value.real = s.v;
  p->seconds = static_cast<uint32_t>(s.t);
  p->nanoseconds = static_cast<uint32_t>(std::lround((s.t - std::floor(s.t)) * 1e9));
}

// Flushes until the data files hold `bytes`; false at the deadline.
bool WaitStored(Client *c, const std::string &hist, long long bytes) {
  const auto deadline = sv::Clock::now() + std::chrono::seconds(kDeadlineSeconds);
  while (sv::Clock::now() < deadline) {
    if (c->Request("flush") != "EOK") return false;
    if (HistoryBytes(hist) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Samples per second from the first write until all n are on disk.
double Ingest(Client *c, const std::string &hist, int64_t n, int per_write, double t_start) {
  const long long before = HistoryBytes(hist);
  std::vector<PT_Point> recs(per_write);
  std::vector<std::string> names(kPoints, kPoints + kPointCount);
  const double t0 = bench::Now();
  for (int64_t i = 0; i < n; i += per_write) {
    for (int k = 0; k < per_write; k++) {
      recs[k] = PT_Point{};
      recs[k].name = names[(i + k) % kPointCount].data();
      SetRecord(&recs[k], SampleOf(i + k, t_start));
    }
    int rc = per_write == 1 ? VX_WriteExistingPoint(c->me(), &recs[0], c->msg())
                            : VX_WriteExistingPoints(c->me(), recs.data(), per_write, c->msg());
    if (rc != 0) Fail("a write to the point server failed: " + std::to_string(rc));
  }
  if (!WaitStored(c, hist, before + n * kSampleSize))
    Fail("the samples did not all reach the data files");
  return static_cast<double>(n) / (bench::Now() - t0);
}

constexpr int kWriters = 8;

std::string Loaded = "";  // ", loaded" when CPU burners run beside the run

// Starts n processes that burn CPU until they are killed, or their parent ends.
std::vector<pid_t> StartBurners(int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

// The names of a run's points: the historian's ten, or Plant_000001 ... of the plant-scale
// configuration.
std::vector<std::string> PointNames(int points) {
  if (points == kPointCount) return std::vector<std::string>(kPoints, kPoints + kPointCount);
  std::vector<std::string> names;
  for (int i = 1; i <= points; i++) {
    char name[32];
    snprintf(name, sizeof name, "Plant_%06d", i);
    names.push_back(name);
  }
  return names;
}

// The plant-scale configuration: `points` points of the domain "default".
void WritePlantConfig(const std::string &path, int points) {
  std::ofstream out(path);
  for (const std::string &name : PointNames(points))
    out << "[[point]]\nname = \"" << name << "\"\ndomain = \"default\"\nunit = \"bar\"\n"
        << "low = 0\nhigh = 100\n\n";
  if (!out) Fail("cannot write " + path);
}

// One writer process of the parallel run: its own task, one record per write, samples of
// the points p with p % kWriters == writer in turn, each point's times rising. Exit status 0
// when every write was taken.
int Writer(int writer, int64_t per_writer, double t_start, int points) {
  IP_Task *me =
      IP_ZorvekInit(("bench_writer" + std::to_string(writer)).c_str(), nullptr, nullptr, 100, 0);
  IP_Msg *msg = IP_MsgCreate(nullptr, 0, 0);
  if (me == nullptr || msg == nullptr) return 1;
  std::vector<std::string> names = PointNames(points);
  std::vector<int> mine;
  for (int p = writer; p < points; p += kWriters) mine.push_back(p);
  for (int64_t i = 0; i < per_writer; i++) {
    const int p = mine[static_cast<size_t>(i) % mine.size()];
    PT_Point rec{};
    rec.name = names[p].data();
    SetRecord(&rec, {t_start + static_cast<double>(i / static_cast<int64_t>(mine.size())) * 0.001,
                     static_cast<double>(i)});
    if (VX_WriteExistingPoint(me, &rec, msg) != 0) return 1;
  }
  return 0;
}

// Samples per second from the start of kWriters writer processes (this program again, with
// --writer) until all their samples are on disk.
double ParallelIngest(Client *c, const std::string &hist, int64_t per_writer, double t_start,
                      int points) {
  if (c->Request("flush") != "EOK") Fail("flush failed");
  const long long before = HistoryBytes(hist);
  const double t0 = bench::Now();
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; w++) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string args[] = {std::to_string(w), std::to_string(per_writer),
                                  std::to_string(t_start), std::to_string(points)};
      execl("/proc/self/exe", "bench_ingest", "--writer", args[0].c_str(), args[1].c_str(),
            args[2].c_str(), args[3].c_str(), nullptr);
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a writer process failed");
  }
  if (!WaitStored(c, hist, before + kWriters * per_writer * kSampleSize))
    Fail("the parallel writers' samples did not all reach the data files");
  return static_cast<double>(kWriters * per_writer) / (bench::Now() - t0);
}

// Every point's data files, oldest first, hold times that never go back: nothing reordered.
void CheckOrder(const std::string &hist) {
  for (const auto &dir : fs::directory_iterator(hist)) {
    std::vector<std::string> files;
    for (const auto &f : fs::directory_iterator(dir.path())) files.push_back(f.path().string());
    std::sort(files.begin(), files.end());
    double last = -1e300;
    for (const std::string &f : files) {
      std::vector<sample> s(fs::file_size(f) / kSampleSize);
      int fd = open(f.c_str(), O_RDONLY);
      const ssize_t bytes = static_cast<ssize_t>(s.size() * kSampleSize);
      if (fd < 0 || read(fd, s.data(), bytes) != bytes) Fail("cannot read " + f);
      close(fd);
      for (const sample &x : s) {
        if (x.t < last) Fail("samples out of time order in " + f);
        last = x.t;
      }
    }
  }
  printf("data files checked: every point's samples in time order\n");
}

double SqliteIngest(const std::string &path, int64_t n, double t_start) {
  std::vector<std::vector<sample>> per_point(kPointCount);
  for (int64_t i = 0; i < n; i++) per_point[i % kPointCount].push_back(SampleOf(i, t_start));
  bench::SqlitePeer sql(path, kPointCount);
  const double t0 = bench::Now();
  for (int p = 0; p < kPointCount; p++)
    sql.Insert(p, per_point[p].data(), static_cast<int64_t>(per_point[p].size()));
  return static_cast<double>(n) / (bench::Now() - t0);
}

// Microseconds per raw MsgSend round trip of 60 bytes out and 2,022 back.
double RawRoundTrip(int n) {
  int ready[2];
  if (pipe(ready) != 0) Fail("pipe");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int chid = pf::ChannelCreate(0);
    if (write(ready[1], &chid, sizeof chid) != sizeof chid) _exit(1);
    std::vector<char> buf(65536), reply(2022, 'r');
    for (;;) {
      int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), nullptr);
      if (rcvid > 0) pf::MsgReply(rcvid, 0, reply.data(), reply.size());
    }
  }
  int chid = -1;
  if (read(ready[0], &chid, sizeof chid) != sizeof chid) Fail("echo server");
  close(ready[0]);
  close(ready[1]);
  int coid = pf::ConnectAttach(0, pid, chid, pf::kSideChannel, 0);
  char msg[60] = {}, reply[2022];
  for (int i = 0; i < 100; i++) pf::MsgSend(coid, msg, sizeof msg, reply, sizeof reply);
  double best = 1e30;
  for (int r = 0; r < kRounds; r++) {
    const double t0 = bench::Now();
    for (int i = 0; i < n; i++) pf::MsgSend(coid, msg, sizeof msg, reply, sizeof reply);
    best = std::min(best, (bench::Now() - t0) / n * 1e6);
  }
  pf::ConnectDetach(coid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return best;
}

// A program of the chain and its CPU time when a measured part began.
struct Program {
  const char *name;
  pid_t pid;
  double cpu;
};

void StartCpu(std::vector<Program> *programs) {
  for (Program &p : *programs) p.cpu = CpuSeconds(p.pid);
}

// The CPU time per sample of each program (not this one) since StartCpu; with `chain` their sum
// beside its goal.
void PrintCpu(const char *what, const std::vector<Program> &programs, int64_t samples, bool chain) {
  double sum = 0;
  printf("CPU time per sample of %s:", what);
  for (const Program &p : programs) {
    if (p.pid == getpid()) continue;
    const double us = (CpuSeconds(p.pid) - p.cpu) / static_cast<double>(samples) * 1e6;
    sum += us;
    printf(" %s %.2f us;", p.name, us);
  }
  if (chain) printf(" the chain %.2f us (goal <= 0.30)", sum);
  printf("\n");
}

void Run(bool quick, const Parts &parts, const std::string &scratch) {
  const int64_t n_single = quick ? 10000 : 50000;
  const int64_t n_batched = quick ? 100000 : 1000000;
  const int64_t n_stored = quick ? 1000000 : 5000000;

  const std::string build = BuildDir();
  const std::string quorlog = build + "/historian/quorlog";
  const std::string node = scratch + "/node", hist = scratch + "/histories";
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  setenv("QUORLOG_HISTORIES", hist.c_str(), 1);
  // The live samples lie after the clock (the point server's own first values of each point
  // are recorded at start-up, and earlier samples would be refused as late), up to weeks ahead.
  setenv("QUORLOG_FUTURE_TOLERANCE", "1e8", 1);

  // The point read back in pages: its history directory holds n_stored samples before the
  // historian starts, one data file per day as a plant's would.
  const double t_hist = 1.6e9;
  constexpr int kFiles = 30;
  const int64_t per_file = n_stored / kFiles;
  {
    const std::string dir = hist + "/" + kPoints[0];
    fs::create_directories(dir);
    std::vector<sample> day(per_file);
    for (int f = 0; f < kFiles; f++) {
      for (size_t i = 0; i < day.size(); i++) {
        const double k = static_cast<double>(f * day.size() + i);
        day[i] = {t_hist + k + 0.5, std::cos(k * 0.001)};
      }
      char name[64];
      snprintf(name, sizeof name, "%s.%08d.dat", kPoints[0], 20200101 + f);
      int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const ssize_t bytes = static_cast<ssize_t>(day.size() * kSampleSize);
      if (fd < 0 || write(fd, day.data(), bytes) != bytes) Fail("cannot write " + dir);
      close(fd);
    }
  }

  const NodeServers servers(build, node);
  const Historian historian{StartHistorian(quorlog, scratch + "/quorlog.log")};
  Client client;
  client.FindHistorian(historian.pid);
  printf("bench_ingest: %lld samples one per write, %lld batched, %lld stored for reading\n",
         (long long)n_single, (long long)n_batched, (long long)n_stored);

  // Ingest. Times start after the stored history and go on from run to run.
  const double t_live = static_cast<double>(time(nullptr)) + 60;
  std::vector<Program> programs = {{"bench client", getpid(), 0},
                                   {"quorlog", historian.pid, 0},
                                   {"brumel", servers.brumel.pid(), 0},
                                   {"vxserver", servers.vxserver.pid(), 0},
                                   {"zorvek", servers.zorvek.pid(), 0}};
  const double single = parts.single ? Ingest(&client, hist, n_single, 1, t_live) : 0;
  // Batched ingest and SQLite take turns, best of three rounds each, so that a passing load on
  // the machine hits both alike; each round's samples follow the last round's in time.
  double batched = 0, peer = 0;
  for (int round = 0; parts.batched && round < kRounds; round++) {
    StartCpu(&programs);
    batched =
        std::max(batched, Ingest(&client, hist, n_batched, kBatch, t_live + 1e6 * (round + 1)));
    if (round == 0) {
      // Where the time of a batched write goes: the busiest program bounds the rate.
      printf("CPU time per batched write of %d records:", kBatch);
      for (Program &p : programs)
        printf(" %s %.0f us;", p.name, (CpuSeconds(p.pid) - p.cpu) / (n_batched / kBatch) * 1e6);
      printf("\n");
      PrintCpu("batched writes", programs, n_batched, true);
    }
    const std::string db = scratch + "/peer" + std::to_string(round) + ".db";
    peer = std::max(peer, SqliteIngest(db, n_batched, t_live));
    fs::remove(db);
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
  }
  if (parts.single && parts.batched)
    bench::Row(("ingest end to end, one record per report" + Loaded).c_str(), single, "samples/s",
               "SQLite inserts of the same samples", peer, "-");
  if (parts.parallel) {
    StartCpu(&programs);
    const int64_t per_writer = (quick ? 20000 : 100000) / kWriters;
    const double parallel =
        ParallelIngest(&client, hist, per_writer, t_live + 1e6 * (kRounds + 1), kPointCount);
    PrintCpu("8 writers' one-record writes", programs, kWriters * per_writer, false);
    bench::Row(
        ("ingest end to end, one record per write, 8 writer processes, 10 points" + Loaded).c_str(),
        parallel, "samples/s", "goal 100,000 samples/s", 100000, ">= 1");
  }
  CheckOrder(hist);
  if (parts.batched)
    bench::Row(("ingest end to end, 100 records per report" + Loaded).c_str(), batched, "samples/s",
               "SQLite inserts of the same samples", peer, "> 1");

  if (parts.read) {
    // Reading a result in pages.
    const std::string id =
        client.Request("interpolate 0 " + std::to_string(t_hist + 1e8) + " " + kPoints[0]);
    if (id.empty() || id == "ERROR") Fail("interpolate failed: " + id);
    const int length = atoi(client.Request("buffer_id_lenght " + id).c_str());
    if (length < per_file * kFiles) Fail("the result holds " + std::to_string(length) + " samples");
    // The whole result, read as often as the raw round trips are timed; the best round counts.
    double read_rate = 0;
    for (int round = 0; round < kRounds; round++) {
      const double t0 = bench::Now();
      for (int first = 0; first < length; first += kPage) {
        const int count = std::min(kPage, length - first);
        client.Request("buffer_id_read " + id + " " + std::to_string(first) + " " +
                       std::to_string(count));
        if (client.ReplyLength() != static_cast<uint32_t>(count * kSampleSize))
          Fail("buffer_id_read gave " + std::to_string(client.ReplyLength()) + " bytes");
      }
      read_rate = std::max(read_rate, length / (bench::Now() - t0));
    }
    if (client.Request("buffer_id_destroy " + id) != "EOK") Fail("buffer_id_destroy failed");
    const double rtt = RawRoundTrip(quick ? 5000 : 20000);
    bench::Row(("reading a result in pages of 125 samples" + Loaded).c_str(), read_rate,
               "samples/s", "one raw 60/2,022-byte round trip per page", kPage / rtt * 1e6, "-");
  }

  for (const Program &p : programs)
    if (p.pid != getpid())
      printf("| resident memory of %s at the end%s | %lld kB | - | - | - | - |\n", p.name,
             Loaded.c_str(), ResidentKb(p.pid));
}

// The plant-scale run, on a node of its own (this program again, with --plant-node, so that its
// client registers on that node's name server): a historian that records kPlantPoints points
// of the plant-scale configuration, and 8 writer processes that write one record per write
// to all of them in turn.
void RunPlant(bool quick, const std::string &scratch) {
  const std::string build = BuildDir();
  const std::string node = scratch + "/plant-node", hist = scratch + "/plant-histories";
  const std::string config = scratch + "/plant.toml";
  WritePlantConfig(config, kPlantPoints);
  setenv("QUORLOG_NODE_DIR", node.c_str(), 1);
  setenv("QUORLOG_HISTORIES", hist.c_str(), 1);
  setenv("QUORLOG_FUTURE_TOLERANCE", "1e8", 1);
  const NodeServers servers(build, node);
  const Historian historian{StartHistorian(build + "/historian/quorlog",
                                           scratch + "/plant-quorlog.log",
                                           {"--config", config, "--histories", hist})};
  Client client;
  client.FindHistorian(historian.pid);
  std::vector<Program> programs = {{"quorlog", historian.pid, 0},
                                   {"brumel", servers.brumel.pid(), 0},
                                   {"vxserver", servers.vxserver.pid(), 0},
                                   {"zorvek", servers.zorvek.pid(), 0}};
  StartCpu(&programs);
  const int64_t per_writer = (quick ? 40000 : 200000) / kWriters;
  const double t_live = static_cast<double>(time(nullptr)) + 60;
  const double parallel = ParallelIngest(&client, hist, per_writer, t_live, kPlantPoints);
  PrintCpu("8 writers' one-record writes to 10,000 points", programs, kWriters * per_writer, false);
  bench::Row(("ingest end to end, one record per write, 8 writer processes, 10,000 points" + Loaded)
                 .c_str(),
             parallel, "samples/s", "goal 100,000 samples/s", 100000, ">= 1");
  CheckOrder(hist);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "--writer") == 0)
    return Writer(atoi(argv[2]), atoll(argv[3]), atof(argv[4]), atoi(argv[5]));
  bool quick = false;
  int load = 0;
  Parts parts;
  std::string plant_scratch;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
      load = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      const std::string only = std::string(",") + argv[++i] + ",";
      auto has = [&only](const char *part) {
        return only.find(std::string(",") + part + ",") != std::string::npos;
      };
      parts = {has("single"), has("batched"), has("parallel"), has("plant"), has("read")};
    } else if (strcmp(argv[i], "--plant-node") == 0 && i + 2 < argc) {
      plant_scratch = argv[++i];
      Loaded = argv[++i];
    } else {
      fprintf(stderr,
              "usage: bench_ingest [--quick] [--load N] "
              "[--only single,batched,parallel,plant,read]\n");
      return 2;
    }
  }
  if (!plant_scratch.empty()) {
    try {
      RunPlant(quick, plant_scratch);
    } catch (const std::exception &e) {
      fprintf(stderr, "bench_ingest: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  const std::string quorlog = BuildDir() + "/historian/quorlog";
  if (access(quorlog.c_str(), X_OK) != 0) {
    printf("bench_ingest: skipped, %s is not built\n", quorlog.c_str());
    return 0;
  }
  bench::ScratchDir scratch;
  const std::vector<pid_t> burners = StartBurners(load);
  if (load > 0) {
    Loaded = ", loaded";
    printf("bench_ingest: %d CPU burners run beside this run\n", load);
  }
  struct Stop {
    const std::vector<pid_t> &pids;
    ~Stop() {
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
  } stop{burners};
  try {
    if (parts.single || parts.batched || parts.parallel || parts.read)
      Run(quick, parts, scratch.path());
  } catch (const std::exception &e) {
    fprintf(stderr, "bench_ingest: %s\n", e.what());
    return 1;
  }
  if (parts.plant) {
    // The plant-scale node after the first one has stopped, in a process of its own.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", "bench_ingest", "--plant-node", scratch.path().c_str(),
            Loaded.c_str(), quick ? "--quick" : nullptr, nullptr);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fprintf(stderr, "bench_ingest: the plant-scale run failed\n");
      return 1;
    }
  }
  return 0;
}
