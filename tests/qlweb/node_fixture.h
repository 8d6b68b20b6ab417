// A node for the qlweb tests: name server, queue server, point server, historian and qlweb in
// a fresh temporary directory, qlweb on a free loopback port; samples written through the point
// client with chosen times, and data files written straight into the histories before the
// historian starts.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "servers/sv_launch.h"
#include "tests/support/ts_temp_dir.h"

struct IP_Msg;
struct IP_Task;

class WebNode : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the servers and the historian (unless told not to, with `historian_args`) and qlweb
  // with `web_args` (on a free port unless `any_port` is false).
  void StartNode(const std::vector<std::string> &web_args = {}, bool historian = true,
                 const std::vector<std::string> &historian_args = {}, bool any_port = true);
  void StartWeb(const std::vector<std::string> &web_args, bool any_port = true);
  // SIGTERM to qlweb; its exit status, -1 when it did not end in time.
  int StopWeb();
  void StopHistorian() { quorlog_.Stop(); }
  // Runs once the point server serves and before the historian subscribes.
  virtual void BeforeHistorian() {}

  // Writes `v` of `point` at time `t` through the point server.
  void Write(const std::string &point, double t, double v);
  // Waits until the historian's newest sample of `point` is at `t`.
  void WaitRecorded(const std::string &point, double t);
  // Writes a day file of `n` samples of `point`, t0 + i * dt, value i, before the historian
  // starts.
  void WriteDayFile(const std::string &point, double t0, double dt, int64_t n);

  httplib::Result Get(const std::string &path);
  // Sends `request` as it is on a new connection to qlweb and gives what comes back until the
  // connection ends or `wait_ms` pass: for requests the library's client would not send.
  std::string Raw(const std::string &request, int wait_ms = 3000);
  std::unique_ptr<httplib::Client> Client();
  // Resident memory of qlweb in bytes.
  int64_t WebResident() const;

  ts::TempDir tmp_{"qlweb"};
  std::string dir_, node_, histories_;
  int port_ = 0;
  pid_t web_pid_ = -1;
  int web_err_ = -1;
  sv::ServerProcess zorvek_, brumel_, vxserver_, quorlog_;
  IP_Task *me_ = nullptr;
  IP_Msg *msg_ = nullptr;
};
