/*
 * Runs the historian and a point server as real processes for the fault tests, talks to the
 * historian as a client and reads its data files straight from disk. SetUp brings up the node's
 * servers first; a test then starts the point server and the historian. A thread for each run
 * gathers the historian's output in one log under a mutex, where Start and Said look for their
 * text. Client keeps the historian it looked up until the next Connect, so after a restart it must
 * connect again.
 */
#include "tests/faults/fault_node.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ipc/ip_send.h"
#include "ipc/ip_zorvek.h"
#include "points/pt_parse.h"

namespace faults {

const char *const kPoints[10] = {
    "Ferolt_14_0117", "Ferolt_14_0502", "Ferolt_14_0304", "Ferolt_13_0502", "Ferolt_14_0303",
    "Ferolt_24_0117", "Ferolt_24_0502", "Ferolt_24_0304", "Ferolt_23_0502", "Ferolt_24_0303",
};

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr int kPageSamples = 125;

}  // namespace

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

std::string WholeSamples(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts a torn tail: after three whole samples and 5 stray bytes the remainder is 5, and just
  // those go. A file that cannot be opened gives an empty string.
  bytes.resize(bytes.size() - bytes.size() % kSampleSize);
  return bytes;
}

std::string ReportRecord(const char *name, double t, double value, int32_t form) {
  PT_Point p{};
  p.name = const_cast<char *>(name);
  p.type = PT_REAL;
  p.value.real = value;
  p.conf = 100;
  p.seconds = static_cast<uint32_t>(t);
  // The fraction is rounded to whole microseconds: t = 1000.0015 gives 1000 seconds and 1500 *
  // 1000 = 1500000 nanoseconds.
  p.nanoseconds = static_cast<uint32_t>(std::lround((t - p.seconds) * 1e6)) * 1000;
  char buf[1024];
  int32_t n = PT_FormatPoint("write", 0, &p, buf, sizeof buf - 1, form);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Historian

Historian::~Historian() {
  if (pid_ > 0) Kill();
}

bool Historian::Start() {
  // The log runs on across restarts, so the ready line is searched from here; one from an earlier
  // run would otherwise count.
  size_t from;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    from = log_.size();
  }
  ts::Child child = ts::Spawn(Program("historian/quorlog"), {}, ts::Output::kMerged);
  if (child.pid < 0) return false;
  pid_ = child.pid;
  out_fd_ = child.out;
  // Reads until end of file, which also keeps the historian from blocking on a full pipe. The
  // descriptor is captured by value, so the thread does not touch out_fd_.
  reader_ = std::thread([this, fd = out_fd_] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.append(chunk, static_cast<size_t>(n));
    }
  });
  auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (log_.find("quorlog: ready", from) != std::string::npos) return true;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The waitpid above has already reaped the process, so pid_ is cleared before Reap, which
      // would otherwise wait for it again.
      pid_ = -1;
      Reap(nullptr);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Kill();
  return false;
}

// The order matters: the process ends, the reader then meets end of file and is joined, and only
// then is the descriptor closed. Closed earlier, its number could be reused while the thread still
// reads from it.
void Historian::Reap(int *status) {
  int ignored;
  if (pid_ > 0) waitpid(pid_, status != nullptr ? status : &ignored, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void Historian::Kill() {
  // The guard is vital: pid_ is -1 when nothing runs, and kill(-1, SIGKILL) would signal every
  // process the user may signal.
  if (pid_ > 0) kill(pid_, SIGKILL);
  Reap(nullptr);
}

// Gives the exit code, or -1 when the process was ended by a signal, did not run, or outlasted the
// deadline and was killed here.
int Historian::Wait() {
  int status = 0;
  if (pid_ <= 0 || !sv::WaitExit(pid_, Clock::now() + kDeadline, &status)) {
    Kill();
    return -1;
  }
  pid_ = -1;
  Reap(nullptr);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Historian::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

// Polls, because the reader thread may log a line later than the client gets the reply that goes
// with it. The whole log is searched, earlier runs included.
bool Historian::Said(const std::string &text) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (log_.find(text) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Historian::log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Client

Client::Client() {
  me_ = IP_TaskNew();
  me_->pid = getpid();
  msg_ = IP_MsgCreate(nullptr, 0, 0);
  reply_ = IP_MsgCreate(nullptr, 0, 0);
}

Client::~Client() {
  IP_MsgDestroy(msg_);
  IP_MsgDestroy(reply_);
  if (historian_ != nullptr) IP_TaskDestroy(historian_);
  IP_TaskDestroy(me_);
}

bool Client::Connect() {
  if (historian_ != nullptr) IP_TaskDestroy(historian_);
  historian_ = IP_TaskNew();
  if (IP_ZorvekLookup("quorlog", historian_) == 0) return true;
  IP_TaskDestroy(historian_);
  historian_ = nullptr;
  return false;
}

bool Client::Ask(const std::string &text, std::string *reply, int *status) {
  if (historian_ == nullptr && !Connect()) {
    // Set by hand so that Text gives a fixed message for a failed lookup, whatever errno the
    // lookup left.
    errno = ENOENT;
    return false;
  }
  // The size includes the terminating zero; Queue below sends its data exactly as given.
  if (IP_MsgBrevan(msg_, text.c_str(), static_cast<int>(text.size()) + 1, 0, 0) != 0) return false;
  if (IP_TaskSendSync(me_, historian_, msg_, reply_) != 0) return false;
  // The length the header claims is capped at the capacity of the reply buffer, so a larger claim
  // cannot make this read past it.
  reply->assign(IP_MsgData(reply_), std::min<uint32_t>(IP_HeaderLength(reply_->header),
                                                       static_cast<uint32_t>(reply_->capacity)));
  if (status != nullptr) *status = IP_HeaderStatus(reply_->header);
  return true;
}

std::string Client::Text(const std::string &text) {
  std::string reply;
  if (!Ask(text, &reply)) return std::string("send failed: ") + strerror(errno);
  // Going through c_str ends the text at the first zero byte, so a reply sent with its terminator
  // still equals "EOK".
  return reply.c_str();
}

bool Client::Fetch(const char *point, double t0, double t1, std::vector<sample> *out) {
  out->clear();
  char request[256];
  snprintf(request, sizeof request, "interpolate %.6f %.6f %s", t0, t1, point);
  std::string id = Text(request);
  // An id is digits only; "ERROR" or a "send failed" text ends the fetch here.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string length = Text("buffer_id_lenght " + id);
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = atoi(length.c_str());
  // Reads the buffer page by page: 300 samples are asked for as 125 from 0, 125 from 125 and 50
  // from 250.
  for (int first = 0; first < n; first += kPageSamples) {
    int count = std::min(kPageSamples, n - first);
    std::string page;
    if (!Ask("buffer_id_read " + id + " " + std::to_string(first) + " " + std::to_string(count),
             &page) ||
        page.size() != static_cast<size_t>(count) * kSampleSize)
      return false;
    size_t at = out->size();
    out->resize(at + count);
    memcpy(out->data() + at, page.data(), page.size());
  }
  return Text("buffer_id_destroy " + id) == "EOK";
}

bool Client::SendRaw(const void *data, int size, std::string *reply) {
  if (historian_ == nullptr && !Connect()) return false;
  char buf[64] = {};
  if (IP_TaskSendRaw(historian_, data, size, buf, sizeof buf) != 0) return false;
  // The reply is the full 64 bytes, zeros after the answer included, so callers compare only its
  // beginning.
  reply->assign(buf, sizeof buf);
  return true;
}

bool Client::Queue(int type, const std::string &data) {
  if (historian_ == nullptr && !Connect()) return false;
  if (IP_MsgBrevan(msg_, data.data(), static_cast<int>(data.size()), type, 0) != 0) return false;
  return IP_TaskSendAsync(me_, historian_, msg_, 0) == 0;
}

// FaultNode

void FaultNode::SetUp() {
  ASSERT_TRUE(node_dir_.StartServers(ZorvekArgs())) << node_dir_.error();
}

void FaultNode::TearDown() {
  // Taken down in the reverse of the starting order, the node's servers last.
  if (historian_.Alive()) historian_.Stop();
  StopPointServer();
  node_dir_.StopServers();
}

void FaultNode::StartPointServer(double rate) {
  std::vector<std::string> args = {"--domain", "default", "--state", dir_ + "/vx.state"};
  // With rate 0 no point is simulated, which leaves the test's own reports as the source of new
  // samples.
  if (rate > 0) {
    args.push_back("--rate");
    args.push_back(std::to_string(rate));
    for (const char *p : kPoints) {
      args.push_back("--simulate");
      args.push_back(std::string(p) + "=ramp,1000,100");
    }
  }
  vx_ = std::make_unique<sv::ServerProcess>();
  ASSERT_TRUE(vx_->Start(Program("servers/vxserver"), args, node_)) << vx_->error();
}

void FaultNode::RestartAfterKill(sv::ServerProcess *server, const std::string &program,
                                 const std::vector<std::string> &args) {
  kill(server->pid(), SIGKILL);
  server->Stop();  // reaps it
  ASSERT_TRUE(server->Start(Program(program), args, node_)) << server->error();
}

void FaultNode::StopPointServer() {
  if (vx_ != nullptr) vx_->Stop();
  vx_.reset();
}

std::vector<std::string> FaultNode::DataFiles(const char *point) const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a missing directory yields no entries instead of an exception.
  for (const auto &e : std::filesystem::directory_iterator(PointDir(point), ec))
    names.push_back(e.path().string());
  // Directory order is unspecified. Sorted, the dated names run from oldest to newest (20200101
  // before 20200102), which OnDisk needs to return samples in time order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<sample> FaultNode::OnDisk(const char *point) const {
  std::vector<sample> out;
  for (const std::string &path : DataFiles(point)) {
    std::ifstream in(path, std::ios::binary);
    sample s;
    while (in.read(reinterpret_cast<char *>(&s), sizeof s)) out.push_back(s);
  }
  return out;
}

}  // namespace faults
