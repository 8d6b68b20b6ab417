// Feeds a sequence of messages into the historian's request handling, as its receive loop
// would: requests, point reports (text and binary records) and queue messages of other types.
// Input: items of one kind byte, a little-endian 16-bit length and that many bytes. Every
// input starts from an empty store of three histories in a temporary directory.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "historian/protocol.h"
#include "historian/query.h"
#include "historian/request.h"
#include "pointclient/vx_proto.h"

namespace {

constexpr int32_t kReportType = VX_MSG_REPORT;
constexpr int32_t kOtherType = 11;
const char *const kPoints[] = {"Ferolt_14_0117", "Ferolt_14_0502", "T1"};

std::string Base;

void Check(bool ok) {
  if (!ok) abort();
}

void RemoveTree(const char *path) {
  nftw(
      path, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void StartStore() {
  history_set_init(&histories, history_base_dir(), 200);
  for (const char *p : kPoints) add_history(&histories, p);
  for (int32_t i = 0; i < histories.hist_count; i++) start_new_file(&histories.hist_list[i]);
}

void Request(const std::vector<char> &data) {
  request_reply r = process_request(&histories, data.data(), static_cast<int32_t>(data.size()));
  // A page of a cursor may take up to 1 MiB; the query buffer replies stay within 2000 bytes.
  Check(r.data != nullptr && r.length >= 0 && r.length <= hs::kCursorReplyBytes);
  Check(r.status == 0 || r.status == 1);
  Check(r.end_process == (r.status == 1));
  // Every byte of the reply is sent: read them all.
  std::vector<char> sent(r.data, r.data + r.length);
  // Binary replies are whole rows of little-endian doubles (samples: 16 bytes).
  if (r.status == 0 && !sent.empty() && sent.back() != '\0')
    Check(sent.size() % hs::kFieldBytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *tmp = getenv("TMPDIR");
  Base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ql_fuzz_request_XXXXXX";
  if (mkdtemp(Base.data()) == nullptr) abort();
  setenv("QUORLOG_HISTORIES", Base.c_str(), 1);
  // The handling's diagnostics would only slow the run down.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  atexit([] { RemoveTree(Base.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StartStore();
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    size_t length = data[pos + 1] | static_cast<size_t>(data[pos + 2]) << 8;
    pos += 3;
    if (length > size - pos) length = size - pos;
    // Exactly the received bytes, so that a read past them is caught.
    std::vector<char> item(data + pos, data + pos + length);
    pos += length;
    switch (kind % 4) {
      case 0:
      case 1:
        Request(item);
        break;
      case 2:
        process_point_change(&histories, kReportType, item.data(),
                             static_cast<int32_t>(item.size()));
        break;
      default:
        process_point_change(&histories, kOtherType, item.data(),
                             static_cast<int32_t>(item.size()));
        break;
    }
  }
  history_set_release(&histories);
  RemoveTree(Base.c_str());
  return 0;
}
