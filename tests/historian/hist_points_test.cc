#include "historian/hist_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/store_test_util.h"

namespace {

using store_test::TempDir;

// The index of a set large enough to grow its table several times: every name finds its
// first history, and only its own name finds it, whatever bytes it shares with others.
TEST(HistIndex, EveryNameFindsItsFirstHistoryAndNoOtherNameDoes) {
  TempDir dir;
  history_set set{};
  history_set_init(&set, dir.path().c_str(), 10);
  std::vector<std::string> names;
  char name[64];
  for (int i = 0; i < 1500; i++) {
    snprintf(name, sizeof name, "P_%05d", i);
    names.push_back(name);
    // Longer than the bytes a slot keeps: the same first 24 bytes, the rest differs.
    snprintf(name, sizeof name, "Long_point_name_prefix__%05d", i);
    names.push_back(name);
  }
  names.push_back("P_0000");    // the beginning of P_00000 .. P_00009
  names.push_back("P_000001");  // P_00000 and one byte more
  for (const std::string &n : names) add_history(&set, n.c_str());
  add_history(&set, "P_00007");  // a second history of a name: the first one keeps the name

  ASSERT_EQ(set.hist_count, static_cast<int32_t>(names.size()) + 1);
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_EQ(find_history(&set, names[i].c_str()), &set.hist_list[i]) << names[i];
    ASSERT_EQ(find_history(&set, std::string_view(names[i])), &set.hist_list[i]) << names[i];
  }
  // A view of a name within longer bytes finds it by its length alone.
  EXPECT_EQ(find_history(&set, std::string_view("P_00012xyz", 7)), &set.hist_list[24]);
  for (const char *missing : {"", "P_", "P_99999", "P_000010", "Long_point_name_prefix__",
                              "Long_point_name_prefix__01500", "Long_point_name_prefix__0000",
                              "Long_point_name_prefix__000000", "p_00001"}) {
    EXPECT_EQ(find_history(&set, missing), nullptr) << missing;
  }
  EXPECT_EQ(find_history(&set, std::string_view("P_00001\0", 8)), nullptr);
  EXPECT_EQ(find_history(&set, static_cast<const char *>(nullptr)), nullptr);
  EXPECT_EQ(recording_count(&set), set.hist_count);
  history_set_release(&set);
}

TEST(HistIndex, AnEmptySetFindsNothing) {
  history_set set{};
  EXPECT_EQ(find_history(&set, "P_00001"), nullptr);
  EXPECT_EQ(recording_count(&set), 0);
}

}  // namespace
