// CPU time of the point server's own work per sample, apart from message passing: writes of
// 100 binary records, parsed, stored and gathered into reports of one subscriber of every
// point (as the historian takes them) every 1,000 changes. The transport only counts the
// reports. Usage: bench_vx_core [points [samples]]: 2,000,000 samples with ten points and with
// 10,000 by default. Prints the best of five rounds as table rows.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/ip_msg.h"
#include "platform/pf_kernel.h"
#include "points/pt_parse.h"
#include "servers/vxserver_core.h"

namespace {

constexpr int kBatch = 100;
constexpr size_t kGather = 1000;  // changes per Flush, as vxserver gathers them
constexpr int kRounds = 5;

class CountingTransport : public vx::Transport {
 public:
  bool AttachByAddr(vx::Subscriber *s) override {
    s->name = "historian";
    s->queue = "q";
    s->handle = this;
    return true;
  }
  bool AttachByName(vx::Subscriber *s) override { return AttachByAddr(s); }
  Sent Send(vx::Subscriber *, std::string_view) override {
    ++reports;
    return Sent::kOk;
  }
  bool WaitForRoom(vx::Subscriber *) override { return true; }
  void Detach(vx::Subscriber *s) override { s->handle = nullptr; }
  size_t reports = 0;
};

double CpuNs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

vx::PointServer::Reply Command(vx::PointServer &server, const vx::ClientAddr &from,
                               std::string text) {
  return server.Handle(from, text.data(), text.size());
}

// The best of kRounds rounds: ns of CPU per sample, or -1 when a command failed.
double CoreNsPerSample(long points, long samples) {
  std::vector<std::string> names;
  for (long i = 0; i < points; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Plant_%06ld", i);
    names.push_back(name);
  }
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    CountingTransport transport;
    vx::CoreOptions options;
    // As vxserver sets them by default: a record in one message, a report in one piece.
    options.report_capacity = pf::kOnePieceBytes;
    options.report_bytes = pf::kOnePieceBytes - IP_MSG_HEADER_SIZE;
    options.summaries = false;
    vx::PointServer server(options, &transport);
    const vx::ClientAddr writer{0, 1, 1};
    const vx::ClientAddr historian{0, 2, 1};
    Command(server, historian, "(format 2)");
    for (size_t first = 0; first < names.size(); first += vx::kMaxReportList) {
      std::string list = "(report_list";
      for (size_t i = first; i < std::min(names.size(), first + vx::kMaxReportList); ++i) {
        list += " " + names[i];
      }
      list += ")";
      if (Command(server, historian, list).status != vx::kOk) {
        std::fprintf(stderr, "bench_vx_core: the subscription was refused\n");
        return -1;
      }
    }
    Command(server, writer, "(format 2)");
    server.Flush();
    // Writes that change every point in turn, at least ten of them, so that the values and
    // times change from one write to the next.
    std::vector<std::string> writes;
    const long count = std::max(10L, (points + kBatch - 1) / kBatch);
    for (long w = 0; w < count; ++w) {
      std::string batch;
      for (int k = 0; k < kBatch; ++k) {
        PT_Point r{};
        r.type = PT_REAL;
        r.value.real = w * kBatch + k + 0.5;
        r.conf = 100;
        r.name = names[(w * kBatch + k) % points].data();
        r.seconds = 1700000000 + w;
        r.nanoseconds = k * 1000;
        char out[512];
        const int n = PT_FormatPoint("write", 0, &r, out, sizeof out, vx::kFormatRaw);
        if (n <= 0) return -1;
        batch.append(out, n);
      }
      writes.push_back(batch);
    }
    std::string work;
    const double start = CpuNs();
    for (long done = 0; done < samples; done += kBatch) {
      work = writes[(done / kBatch) % writes.size()];
      if (server.Handle(writer, work.data(), work.size()).status != vx::kOk) {
        std::fprintf(stderr, "bench_vx_core: a write failed\n");
        return -1;
      }
      if (server.held_changes() >= kGather) server.Flush();
    }
    server.Flush();
    const double ns = (CpuNs() - start) / samples;
    if (round == 0 || ns < best) best = ns;
    if (transport.reports == 0) return -1;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const long points = argc > 1 ? std::atol(argv[1]) : 0;
  const long samples = argc > 2 ? std::atol(argv[2]) : 2000000;
  if ((argc > 1 && (points < 1 || points > 1000000)) || samples < kBatch) {
    std::fprintf(stderr, "usage: bench_vx_core [points [samples, at least %d]]\n", kBatch);
    return 2;
  }
  const std::vector<long> runs =
      points > 0 ? std::vector<long>{points} : std::vector<long>{10, 10000};
  for (const long n : runs) {
    const double ns = CoreNsPerSample(n, samples);
    if (ns < 0) return 1;
    std::printf(
        "| point server's own work per sample of batched writes (parse, store, report), %ld "
        "points, in one process | %.0f ns | - | - | - | - |\n",
        n, ns);
  }
  return 0;
}
