// Message-passing figures of the platform layer beside a raw SOCK_SEQPACKET socketpair between
// two processes doing the same work: round trips for the system's two common sizes, unpinned and
// with both processes on one CPU, pulses per second, and 8 clients on one server.
// Usage: bench_platform [round trips per run]
#include <errno.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/pf_kernel.h"

namespace {

// An odd count gives Median a true middle: of 7 sorted runs it takes index 3, with three on each
// side.
constexpr int kRuns = 7;
constexpr int kClients = 8;
constexpr int kPulses = 1000000;

double NowSec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Takes its own copy to sort, so the caller's order survives. The vector must not be empty; an
// even count yields the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t Spawn(const std::function<int()> &fn) {
  // Text still buffered at the fork would be copied into the child, and a child that leaves
  // through exit(), as the one in PulsesPerSec does, would print it again.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no process outlives an interrupted run
    // The result of fn becomes the exit status. _exit skips the atexit handlers and stdio buffers
    // inherited from the parent.
    _exit(fn());
  }
  return pid;
}

void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A pipe for one number from a child to its parent.
struct Pipe {
  int fd[2];
  Pipe() {
    if (pipe(fd) != 0) abort();
  }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void Put(int v) {
    // An int is far below PIPE_BUF, so each write is atomic and several readers sharing the pipe
    // each take one whole number.
    if (write(fd[1], &v, sizeof v) != sizeof v) abort();
  }
  int Get() {
    int v = -1;
    if (read(fd[0], &v, sizeof v) != sizeof v) abort();
    return v;
  }
};

// ---- Raw baseline ----

// Microseconds per round trip of a socketpair ping-pong.
double RawRoundTrip(size_t req, size_t rep, int n) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) abort();
  pid_t server = Spawn([&] {
    // The server must drop its copy of the client end: its loop stops when recv returns 0, which
    // needs every copy of sv[0] closed. Otherwise Reap below would wait forever.
    close(sv[0]);
    std::vector<char> buf(65536), reply(rep, 'r');
    while (recv(sv[1], buf.data(), buf.size(), 0) > 0) {
      if (send(sv[1], reply.data(), rep, MSG_NOSIGNAL) < 0) break;
    }
    return 0;
  });
  close(sv[1]);
  std::vector<char> msg(req, 'm'), buf(rep);
  double t0 = NowSec();
  for (int i = 0; i < n; ++i) {
    send(sv[0], msg.data(), req, MSG_NOSIGNAL);
    recv(sv[0], buf.data(), buf.size(), 0);
  }
  // Total time over n, in microseconds: 20000 round trips in 0.1 s give 5 us.
  double us = (NowSec() - t0) / n * 1e6;
  close(sv[0]);
  Reap(server);
  return us;
}

// ---- The layer ----

struct PfServer {
  pid_t pid;
  int chid;
};

// A server that answers every message with rep bytes, until killed.
PfServer StartEcho(size_t rep) {
  Pipe ready;
  pid_t pid = Spawn([&] {
    int chid = pf::ChannelCreate(0);
    // Sent only once the channel exists, so the parent's Get both delivers the id and holds the
    // parent back until there is something to attach to.
    ready.Put(chid);
    std::vector<char> buf(65536), reply(rep, 'r');
    for (;;) {
      int rcvid = pf::MsgReceive(chid, buf.data(), buf.size(), nullptr);
      if (rcvid > 0) pf::MsgReply(rcvid, 0, reply.data(), rep);
    }
    return 0;
  });
  return {pid, ready.Get()};
}

void Stop(pid_t pid) {
  // The echo loop has no way out of its own, so a signal has to end it.
  kill(pid, SIGKILL);
  Reap(pid);
}

double PfRoundTrip(size_t req, size_t rep, int n) {
  PfServer s = StartEcho(rep);
  int coid = pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0);
  std::vector<char> msg(req, 'm'), buf(rep);
  // Untimed exchanges first, so that first-use costs stay out of the figure.
  for (int i = 0; i < 100; ++i) pf::MsgSend(coid, msg.data(), req, buf.data(), rep);
  double t0 = NowSec();
  for (int i = 0; i < n; ++i) pf::MsgSend(coid, msg.data(), req, buf.data(), rep);
  double us = (NowSec() - t0) / n * 1e6;
  pf::ConnectDetach(coid);
  Stop(s.pid);
  return us;
}

// Keeps this process (and the children it forks) on the first CPU it may use.
bool PinToOneCpu(cpu_set_t *saved) {
  // The old mask is read before it is changed; RoundTrips needs it to undo the pinning.
  sched_getaffinity(0, sizeof *saved, saved);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, saved)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

void RoundTrips(int n) {
  struct Size {
    size_t req, rep;
  } sizes[] = {{34, 26}, {60, 2022}};
  for (bool pinned : {false, true}) {
    cpu_set_t saved;
    if (pinned && !PinToOneCpu(&saved)) {
      printf("pinning to one CPU failed: %s\n", strerror(errno));
      continue;
    }
    for (const Size &sz : sizes) {
      std::vector<double> raw, layer;
      // Raw and layer runs alternate, so a slow drift in machine load falls on both medians alike.
      for (int r = 0; r < kRuns; ++r) {
        raw.push_back(RawRoundTrip(sz.req, sz.rep, n));
        layer.push_back(PfRoundTrip(sz.req, sz.rep, n));
      }
      double rm = Median(raw), lm = Median(layer);
      printf(
          "round trip %zu/%zu bytes, %s: MsgSend %.2f us, raw socketpair %.2f us, "
          "ratio %.2f (goal <= 1.30)\n",
          sz.req, sz.rep, pinned ? "pinned to one CPU" : "unpinned", lm, rm, lm / rm);
    }
    // Without this the pulse and client figures that follow would also run on one CPU, since
    // forked children inherit the mask.
    if (pinned) sched_setaffinity(0, sizeof saved, &saved);
  }
}

// ---- Pulses ----

double RawDatagramsPerSec(int n) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) abort();
  pid_t sender = Spawn([&] {
    close(sv[0]);
    char frame[16] = {};
    for (int i = 0; i < n; ++i) send(sv[1], frame, sizeof frame, MSG_NOSIGNAL);
    return 0;
  });
  close(sv[1]);
  char buf[16];
  double t0 = NowSec();
  // The clock stops at the last datagram received, so this is a delivery rate, not the rate at
  // which send returns.
  for (int i = 0; i < n; ++i) recv(sv[0], buf, sizeof buf, 0);
  double rate = n / (NowSec() - t0);
  close(sv[0]);
  Reap(sender);
  return rate;
}

double PulsesPerSec(int n) {
  int chid = pf::ChannelCreate(0);
  // Taken before the fork: inside the child getpid() would name the child, not the owner of the
  // channel.
  pid_t me = getpid();
  pid_t sender = Spawn([&] {
    int coid = pf::ConnectAttach(0, me, chid, pf::kSideChannel, 0);
    for (int i = 0; i < n; ++i) pf::MsgSendPulse(coid, 10, 1, i);
    exit(0);  // the layer sends what still waits
    // Not reached, but it gives the lambda the int result that Spawn's function type requires.
    return 0;
  });
  uint8_t buf[16];
  double t0 = NowSec();
  // A return of 0 from MsgReceive counts as a pulse. Any other result ends the loop early, and the
  // run then reports 0 instead of a rate.
  int got = 0;
  while (got < n && pf::MsgReceive(chid, buf, sizeof buf, nullptr) == 0) ++got;
  double rate = got / (NowSec() - t0);
  Reap(sender);
  pf::ChannelDestroy(chid);
  return got == n ? rate : 0;
}

// ---- Eight clients ----

// Round trips per second of kClients processes, each doing n of 34/26 bytes to one server.
double ManyClients(bool layer, int n) {
  PfServer s = {0, 0};
  int pairs[kClients][2];
  if (layer) {
    s = StartEcho(26);
  } else {
    for (auto &p : pairs) socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p);
    s.pid = Spawn([&] {
      int ep = epoll_create1(0);
      for (int i = 0; i < kClients; ++i) {
        close(pairs[i][0]);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = pairs[i][1];
        epoll_ctl(ep, EPOLL_CTL_ADD, pairs[i][1], &ev);
      }
      char buf[256], reply[26] = {};
      struct epoll_event evs[kClients];
      for (;;) {
        int k = epoll_wait(ep, evs, kClients, -1);
        for (int i = 0; i < k; ++i) {
          // Reads 0 once a client end is fully closed. The parent keeps its copies of those ends
          // open until the rate is taken, so the first client to finish does not end the server
          // for the others.
          if (recv(evs[i].data.fd, buf, sizeof buf, 0) <= 0) return 0;
          send(evs[i].data.fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
      }
    });
  }
  // Starting gate: each client connects first, then blocks in Get until the parent has put one
  // number per client, which keeps forking and attaching out of the timed span.
  Pipe go;
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Spawn([&, c] {
      char msg[34] = {}, buf[26];
      int coid = layer ? pf::ConnectAttach(0, s.pid, s.chid, pf::kSideChannel, 0) : -1;
      go.Get();
      for (int i = 0; i < n; ++i) {
        if (layer) {
          pf::MsgSend(coid, msg, sizeof msg, buf, sizeof buf);
        } else {
          send(pairs[c][0], msg, sizeof msg, MSG_NOSIGNAL);
          recv(pairs[c][0], buf, sizeof buf, 0);
        }
      }
      return 0;
    }));
  }
  if (!layer) {
    for (auto &p : pairs) close(p[1]);
  }
  double t0 = NowSec();
  for (int c = 0; c < kClients; ++c) go.Put(1);
  for (pid_t c : clients) Reap(c);
  // Measured until the slowest client is reaped: 8 clients of 20000 round trips in 2 s give 80000
  // per second.
  double rate = double(kClients) * n / (NowSec() - t0);
  if (!layer) {
    for (auto &p : pairs) close(p[0]);
  }
  // The raw server may already have exited when its pairs closed. Its pid stays reserved until it
  // is reaped, so the signal cannot hit another process.
  Stop(s.pid);
  return rate;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  // atoi yields 0 for text that is not a number, so such an argument also falls back to the
  // default.
  if (n <= 0) n = 20000;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/qlbench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  // Set before the first call into the layer, so that every forked process inherits the same node
  // directory.
  setenv("QUORLOG_NODE_DIR", (dir + "/node").c_str(), 1);

  printf("platform layer, %d round trips per run and client, median of %d runs (pulses: 3)\n", n,
         kRuns);
  RoundTrips(n);

  std::vector<double> pulse_runs, raw_runs, many_runs, many_raw_runs;
  for (int r = 0; r < 3; ++r) {
    pulse_runs.push_back(PulsesPerSec(kPulses));
    raw_runs.push_back(RawDatagramsPerSec(kPulses));
  }
  for (int r = 0; r < kRuns; ++r) {
    many_runs.push_back(ManyClients(true, n));
    many_raw_runs.push_back(ManyClients(false, n));
  }
  // These are rates, so the ratio is raw over layer: 2000000 against 1000000 prints 2.00, and
  // above 1 means the layer is slower, as with the round-trip times.
  double pulses = Median(pulse_runs), raw = Median(raw_runs);
  printf("pulses: %.0f per second, raw socketpair datagrams %.0f per second, ratio %.2f\n", pulses,
         raw, raw / pulses);

  double many = Median(many_runs), many_raw = Median(many_raw_runs);
  printf(
      "%d clients on one server, 34/26 bytes: MsgSend %.0f round trips per second, raw "
      "epoll server %.0f per second, ratio %.2f\n",
      kClients, many, many_raw, many_raw / many);

  // FTW_DEPTH visits a directory after its contents, when remove can delete it; FTW_PHYS keeps the
  // walk from following symbolic links out of the tree.
  nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
