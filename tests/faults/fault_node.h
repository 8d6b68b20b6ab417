// A whole node for the fault suite: the name server, the queue server, a point server of the
// "default" domain and the historian, each a real program in a fresh temporary directory, with
// a client that speaks the historian's request protocol. The historian can be killed, stopped
// and restarted over the same histories; its standard output and error are kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filestore/filedb.h"
#include "ipc/ip_msg.h"
#include "ipc/ip_task.h"
#include "servers/sv_launch.h"
#include "tests/support/ts_node.h"
#include "tests/support/ts_spawn.h"

namespace faults {

using Clock = std::chrono::steady_clock;

// The ten points of the historian, in its order.
extern const char *const kPoints[10];

using ts::Program;  // a program under the build directory
double Now();       // real time, as sample times are
// The whole samples of a data file, as bytes (a torn tail left out).
std::string WholeSamples(const std::string &path);
// One real point record in the given encoding (PT_FORMAT_TEXT, _RAW or _HEX), without
// terminator, as a point server reports it.
std::string ReportRecord(const char *name, double t, double value, int32_t form);

// The historian process, its output collected by a thread.
class Historian {
 public:
  ~Historian();
  // Starts it in the node and histories of QUORLOG_NODE_DIR and QUORLOG_HISTORIES and waits up
  // to 20 s for its "ready" line. False with the output in log().
  bool Start();
  void Kill();  // SIGKILL and reap
  // SIGTERM and wait up to 20 s: its exit status, -1 when it did not end by itself.
  int Stop();
  // Waits up to 20 s for it to end by itself: its exit status, -1 on a signal or timeout.
  int Wait();
  bool Alive() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log();  // everything it printed so far, over all its runs
  // Waits up to 10 s until its output holds `text`; false when it does not.
  bool Said(const std::string &text);

 private:
  void Reap(int *status);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string log_;
};

// A client of the historian's request protocol (one per process).
class Client {
 public:
  Client();
  ~Client();
  // Finds "quorlog" on the name server; false when it is not registered.
  bool Connect();
  // Sends one request; false (errno set) when the send fails. The reply's data and status.
  bool Ask(const std::string &text, std::string *reply, int *status = nullptr);
  // The reply text of a request ("EOK", "ERROR", a number) or "send failed: <reason>".
  std::string Text(const std::string &text);
  // Every sample of [t0, t1] through interpolate, length, pages of 125 and destroy; false when
  // a request fails.
  bool Fetch(const char *point, double t0, double t1, std::vector<sample> *out);
  // Sends `size` raw bytes (no header); the reply bytes.
  bool SendRaw(const void *data, int size, std::string *reply);
  // Puts a framed message of `type` with `data` into the historian's queue.
  bool Queue(int type, const std::string &data);
  IP_Task *historian() { return historian_; }

 private:
  IP_Task *me_ = nullptr;
  IP_Task *historian_ = nullptr;
  IP_Msg *msg_ = nullptr;
  IP_Msg *reply_ = nullptr;
};

class FaultNode : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the point server with its state file; with rate > 0 it moves the ten points itself
  // at that rate.
  void StartPointServer(double rate);
  void StopPointServer();
  // Kills a server with SIGKILL and starts it again as it was started (the name server with
  // its state file).
  void RestartAfterKill(sv::ServerProcess *server, const std::string &program,
                        const std::vector<std::string> &args);
  std::vector<std::string> ZorvekArgs() const { return {"--state", dir_ + "/zorvek.state"}; }
  std::string PointDir(const char *point) const { return hist_ + "/" + point; }
  // Data files of a point in name order.
  std::vector<std::string> DataFiles(const char *point) const;
  // All whole samples of a point's data files in name order.
  std::vector<sample> OnDisk(const char *point) const;

  ts::NodeDir node_dir_{"qlfault"};
  const std::string dir_ = node_dir_.root(), node_ = node_dir_.node(),
                    hist_ = node_dir_.histories();
  sv::ServerProcess &zorvek_ = node_dir_.zorvek(), &brumel_ = node_dir_.brumel();
  std::unique_ptr<sv::ServerProcess> vx_;
  double vx_rate_ = 0;
  Historian historian_;
};

}  // namespace faults
