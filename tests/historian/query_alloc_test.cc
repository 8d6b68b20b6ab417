// interpolate under an allocator that refuses the n-th request: this program supplies the
// allocation wrappers itself (the library's are then not linked), so every allocation of the
// query path can be made to fail in turn, each in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "filestore/store_test_util.h"
#include "historian/query.h"
#include "util/me_util.h"

int32_t ME_Total, ME_Nallocs, ME_Nreallocs, ME_Hiwater, ME_Freed, ME_Nfrees, ME_Urealloc,
    ME_Trealloc;

namespace {
int fail_at = 0;  // 0: never; else the request that fails, counting from 1
int requests = 0;
bool Refuse() {
  return fail_at != 0 && ++requests == fail_at;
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

// Exit codes of one refused run, made in a child process: the range read ends the process
// (status 1, as it does when its result cannot grow); the others must come back.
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
  EXPECT_GE(counts[kRangeReadExited], 1);
  EXPECT_GE(counts[kRefused], 3);  // memory result, join, query_buf, filled array
  // In this process nothing was refused: the whole filled series.
  int32_t id = 0;
  ASSERT_EQ(interpolate(&id, 0, 200, "Ferolt_14_0117", &set), 0);
  int32_t n = 0;
  buffer_id_lenght(id, &n, &set);
  EXPECT_EQ(n, 35 + 34 + 1);
  history_set_release(&set);
}

}  // namespace
