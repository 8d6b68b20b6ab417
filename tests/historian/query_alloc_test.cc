// interpolate under an allocator that refuses the n-th request: this program supplies the
// allocation wrappers itself (the library's are then not linked), so every allocation of the
// query path can be made to fail in turn.
#include <gtest/gtest.h>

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

TEST(InterpolateOutOfMemory, EveryFailedAllocationGivesMinusOneAndKeepsNothing) {
  store_test::TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  add_history(&set, "Ferolt_14_0117");
  history *h = &set.hist_list[0];
  start_new_file(h);
  // Samples 3 s apart, so the result has gaps to fill: 20 in the file, 15 in memory.
  for (int i = 1; i <= 35; i++) add(h, sample{3.0 * i, double(i)});

  int failures = 0;
  for (int k = 1; k < 50; k++) {
    fail_at = k;
    requests = 0;
    int32_t id = 0;
    int32_t rc = interpolate(&id, 0, 200, "Ferolt_14_0117", &set);
    bool refused = requests >= k;
    fail_at = 0;
    if (!refused) {  // every allocation of the path has had its turn
      EXPECT_EQ(rc, 0);
      break;
    }
    // The shrink of a file result may fail harmlessly; any other refusal must fail the call.
    if (rc == -1) {
      failures++;
      EXPECT_EQ(set.qbuf_list, nullptr) << "allocation " << k;
    } else {
      ASSERT_EQ(buffer_id_destroy(id, &set), 0);
    }
  }
  EXPECT_GE(failures, 3);  // memory result, join, query_buf, filled array
  // The history is untouched: a query now gives the whole filled series.
  int32_t id = 0;
  ASSERT_EQ(interpolate(&id, 0, 200, "Ferolt_14_0117", &set), 0);
  int32_t n = 0;
  buffer_id_lenght(id, &n, &set);
  EXPECT_EQ(n, 35 + 34 + 1);
  history_set_release(&set);
}

}  // namespace
