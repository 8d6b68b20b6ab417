// interpolate under an allocator that refuses the n-th request: this program supplies the
// allocation wrappers itself (the library's are then not linked), so every allocation of the
// query path can be made to fail in turn, each in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "filestore/store_test_util.h"
#include "historian/query.h"
#include "historian/request.h"
#include "util/me_util.h"

int32_t ME_Total, ME_Nallocs, ME_Nreallocs, ME_Hiwater, ME_Freed, ME_Nfrees, ME_Urealloc,
    ME_Trealloc;

namespace {
int fail_at = 0;       // 0: never; else the request that fails, counting from 1
bool fail_on = false;  // every request from fail_at on fails, not only that one
int requests = 0;
bool Refuse() {
  if (fail_at == 0) return false;
  ++requests;
  return fail_on ? requests >= fail_at : requests == fail_at;
}
}  // namespace

void *ME_Malloc(int32_t size) {
  return (size < 0 || Refuse()) ? nullptr : malloc(size);
}
void *ME_ZMalloc(int32_t size) {
  void *p = ME_Malloc(size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}
void *ME_Realloc(void *block, int32_t size) {
  if (block == nullptr) return ME_Malloc(size);
  return (size < 0 || Refuse()) ? nullptr : realloc(block, size);
}
void *ME_ZRealloc(void *block, int32_t size) {
  return block == nullptr ? ME_ZMalloc(size) : ME_Realloc(block, size);
}
char *ME_Strsav(const char *text) {
  char *p = static_cast<char *>(ME_Malloc(static_cast<int32_t>(strlen(text) + 1)));
  if (p != nullptr) strcpy(p, text);
  return p;
}
void ME_Free(void *block) {
  free(block);
}

namespace {

// Exit codes of one refused run, made in a child process: status 1 would be a range read that
// ended the process when its result could not grow; every refusal must come back instead.
constexpr int kSucceeded = 0, kRangeReadExited = 1, kRefused = 2, kBroken = 3;

int RunRefusing(history_set *set, int k, bool *reached) {
  pid_t pid = fork();
  if (pid == 0) {
    fail_at = k;
    requests = 0;
    int32_t id = 0;
    int32_t rc = interpolate(&id, 0, 200, "Ferolt_14_0117", set);
    bool refused = requests >= k;
    fail_at = 0;
    int code = kBroken;
    if (rc == 0 && query_buf_find_id(set, id) != nullptr)
      code = refused ? kSucceeded : kSucceeded + 10;  // +10: k was beyond the last request
    else if (rc == -1 && set->qbuf_list == nullptr && refused)
      code = kRefused;
    history_set_release(set);
    fflush(nullptr);
    exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : kBroken;
  *reached = code != kSucceeded + 10;
  return code == kSucceeded + 10 ? kSucceeded : code;
}

TEST(InterpolateOutOfMemory, EveryFailedAllocationGivesMinusOneAndKeepsNothing) {
  store_test::TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, "Ferolt_14_0117");
  history *h = &set.hist_list[0];
  start_new_file(h);
  // Samples 3 s apart, so the result has gaps to fill: 20 in the file, 15 in memory.
  for (int i = 1; i <= 35; i++) add(h, sample{3.0 * i, double(i)});

  int counts[4] = {};
  bool reached = true;
  for (int k = 1; k < 50 && reached; k++) {
    int code = RunRefusing(&set, k, &reached);
    ASSERT_NE(code, kBroken) << "allocation " << k;
    if (reached) counts[code]++;
  }
  EXPECT_FALSE(reached) << "the query path never ran out of requests to refuse";
  EXPECT_EQ(counts[kRangeReadExited], 0);
  EXPECT_GE(counts[kRefused], 3);  // memory result, join, query_buf
  // In this process nothing was refused: the whole filled series.
  int32_t id = 0;
  ASSERT_EQ(interpolate(&id, 0, 200, "Ferolt_14_0117", &set), 0);
  int32_t n = 0;
  buffer_id_lenght(id, &n, &set);
  EXPECT_EQ(n, 35 + 34 + 1);
  history_set_release(&set);
}

// A range read whose result cannot grow at all: the interpolate request answers "ERROR", the
// range read says in which step it failed, and capture goes on; nothing ends the process.
TEST(InterpolateOutOfMemory, RangeReadThatCannotGrowAnswersErrorAndCaptureGoesOn) {
  struct Case {
    const char *request;
    const char *message;
  };
  // The file holds samples at 3, 6, ... 60 in one block.
  const Case cases[] = {
      {"interpolate 0 200 Ferolt_14_0117", "can't realloc (1) in query_files\n"},   // inside
      {"interpolate 0 30 Ferolt_14_0117", "can't realloc (2) in query_files\n"},    // range end
      {"interpolate 10 200 Ferolt_14_0117", "can't realloc (3) in query_files\n"},  // start
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    store_test::TempDir dir;
    history_set set{};
    history_set_init(&set, dir.path().c_str(), 10);
    add_history(&set, "Ferolt_14_0117");
    history *h = &set.hist_list[0];
    start_new_file(h);
    for (int i = 1; i <= 35; i++) add(h, sample{3.0 * i, double(i)});
    const std::string errors = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      if (freopen(errors.c_str(), "w", stderr) == nullptr) _exit(kBroken);
      fail_on = true;
      fail_at = 1;
      requests = 0;
      request_reply r = process_request(&set, c.request, static_cast<int32_t>(strlen(c.request)));
      fail_at = 0;
      const bool error = std::string(r.data) == "ERROR" && set.qbuf_list == nullptr;
      // Recording goes on: ten more samples and a flush reach the file.
      for (int i = 36; i <= 45; i++) add(h, sample{3.0 * i, double(i)});
      const bool stored = flush(h) == 0;
      fflush(nullptr);
      _exit(error && stored ? kSucceeded : kRefused);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kSucceeded);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.message);
    EXPECT_EQ(store_test::ReadSamples(
                  dir / ("Ferolt_14_0117/" + std::string(h->file_list->last->filename)))
                  .size(),
              45u);
    history_set_release(&set);
  }
}

}  // namespace
