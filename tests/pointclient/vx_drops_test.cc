/*
 * Tests how per-queue drop counts are written as text, parsed back, kept in a file per domain and
 * summed over a node directory. The text tests work in memory on VX_ParseDrops and VX_FormatDrops.
 * The file tests build a fresh temporary directory, fill it and then call the readers on it. One
 * rule runs through them: input that can't be read in full gives a failure with a reason, not a
 * partial count. Output variables start with values no correct result has, so a call that forgets
 * to set them is noticed.
 */
#include "pointclient/vx_drops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/ts_temp_dir.h"

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// reader opens the file. Binary mode stores the text byte for byte.
void Put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a reader takes from a file's text: the whole file or nothing.
TEST(DropsText, ParsesStrictlyOrNotAtAll) {
  const std::string h = "(vxdrops 1)\n";
  struct Case {
    const char *what;
    std::string text;
    bool ok;
    VX_DropCounts want;
  } const cases[] = {
      {"header only", h, true, {}},
      {"two queues",
       h + "(dropped \"sc/wait42\" 7)\n(dropped \"sc/wait43\" 3)\n",
       true,
       {{"sc/wait42", 7}, {"sc/wait43", 3}}},
      {"an atom for the queue", h + "(dropped sc/wait42 7)\n", true, {{"sc/wait42", 7}}},
      {"escapes in the queue",
       h + "(dropped \"a \\\"b\\\" \\(c\\)\" 1)\n",
       true,
       {{"a \"b\" (c)", 1}}},
      {"the largest count",
       h + "(dropped \"q\" 18446744073709551615)\n",
       true,
       {{"q", UINT64_MAX}}},
      {"empty text", "", false, {}},
      {"no header", "(dropped \"q\" 1)\n", false, {}},
      {"another version", "(vxdrops 2)\n(dropped \"q\" 1)\n", false, {}},
      {"header without newline", "(vxdrops 1)", false, {}},
      {"last line without newline", h + "(dropped \"q\" 1)", false, {}},
      {"an empty line", h + "\n(dropped \"q\" 1)\n", false, {}},
      {"a cut line", h + "(dropped \"q\" 1\n", false, {}},
      {"text after the list", h + "(dropped \"q\" 1) 2\n", false, {}},
      {"no parentheses", h + "dropped \"q\" 1\n", false, {}},
      {"a field more", h + "(dropped \"q\" 1 2)\n", false, {}},
      {"a field less", h + "(dropped \"q\")\n", false, {}},
      {"another word", h + "(lost \"q\" 1)\n", false, {}},
      {"an empty queue", h + "(dropped \"\" 1)\n", false, {}},
      {"a queue twice", h + "(dropped \"q\" 1)\n(dropped \"q\" 2)\n", false, {}},
      {"a negative count", h + "(dropped \"q\" -1)\n", false, {}},
      {"a signed count", h + "(dropped \"q\" +1)\n", false, {}},
      {"a hexadecimal count", h + "(dropped \"q\" 0x10)\n", false, {}},
      {"a fraction", h + "(dropped \"q\" 1.5)\n", false, {}},
      {"beyond 64 bits", h + "(dropped \"q\" 18446744073709551616)\n", false, {}},
      {"a zero byte inside", h + std::string("(dropped \"q\0\" 1)\n", 17), false, {}},
      {"a valid line after a bad one", h + "(dropped q x)\n(dropped \"q\" 1)\n", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The "before" entry checks both outcomes. A good text must replace the map, so even "header
    // only" has to end up empty; a refused text must leave the entry alone, also when valid lines
    // surround the bad one.
    VX_DropCounts counts = {{"before", 1}};
    std::string why;
    EXPECT_EQ(VX_ParseDrops(c.text, &counts, &why), c.ok) << why;
    const VX_DropCounts untouched = {{"before", 1}};
    EXPECT_EQ(counts, c.ok ? c.want : untouched);
    // A reason comes with each refusal and with nothing else, so callers may take an empty string
    // as success.
    EXPECT_EQ(why.empty(), c.ok);
  }
}

// What the server writes reads back the same; zero counts and nameless queues are left out.
TEST(DropsText, WrittenTextReadsBack) {
  // The third name holds a quote, parentheses, a backslash and a newline, the characters that
  // would end a string, a list or a line if they were written unescaped.
  const VX_DropCounts counts = {{"sc/wait1", 5}, {"with space", 2}, {"q\"(\\)\n", 3},
                                {"zero", 0},     {"", 4},           {"big", UINT64_MAX}};
  size_t left_out = 99;
  const std::string text = VX_FormatDrops(counts, &left_out);
  // Six entries go in and four are written. Only the nameless queue with its 4 drops counts as
  // left out; "zero" is skipped without being counted, since no drop is lost with it.
  EXPECT_EQ(left_out, 1u) << "the nameless queue";
  VX_DropCounts read;
  std::string why;
  ASSERT_TRUE(VX_ParseDrops(text, &read, &why)) << why << "\n" << text;
  VX_DropCounts want = counts;
  want.erase("zero");
  want.erase("");
  EXPECT_EQ(read, want);
}

TEST(DropsFile, NameKeepsTheDomainOnePlainName) {
  // Letters, digits, '_' and '-' stay as they are. Other bytes become '%' and two hex digits: '/'
  // is 0x2F and gives %2F, so a domain can't name another directory, and ".." gives %2E%2E.
  EXPECT_EQ(VX_DropsFileName("default"), "vxserver-default.drops");
  EXPECT_EQ(VX_DropsFileName("Plant_2-b"), "vxserver-Plant_2-b.drops");
  EXPECT_EQ(VX_DropsFileName("a/b"), "vxserver-a%2Fb.drops");
  EXPECT_EQ(VX_DropsFileName(".."), "vxserver-%2E%2E.drops");
}

// A sum over a node directory: every drops file counts, nothing else is read, and what cannot
// be read makes the sum unknown rather than wrong. Nothing blocks.
TEST(DropsFile, SumOverTheNodeDirectory) {
  const std::string h = "(vxdrops 1)\n";
  const std::string mine = h + "(dropped \"sc/wait42\" 7)\n(dropped \"sc/wait43\" 3)\n";
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;  // "<fifo>", "<link>", "<big>"
    bool known;
    // Compared only when known is true; the 0 in the other cases is a filler.
    uint64_t sum;
  } const cases[] = {
      {"no drops file", {{"c100.1", "a socket's name"}}, true, 0},
      {"the own queue among others", {{"vxserver-default.drops", mine}}, true, 7},
      {"two domains add up",
       {{"vxserver-default.drops", mine}, {"vxserver-b.drops", h + "(dropped sc/wait42 5)\n"}},
       true,
       12},
      {"only other queues",
       {{"vxserver-default.drops", h + "(dropped \"sc/wait1\" 9)\n"}},
       true,
       0},
      {"a temporary file beside", {{"vxserver-default.drops.tmp", "garbage"}}, true, 0},
      {"a garbled file", {{"vxserver-default.drops", h + "(dropped \"sc/wait42\" 7"}}, false, 0},
      {"a garbled file of another domain",
       {{"vxserver-default.drops", mine}, {"vxserver-b.drops", "junk\n"}},
       false,
       0},
      {"a FIFO", {{"vxserver-default.drops", "<fifo>"}}, false, 0},
      {"a link", {{"vxserver-default.drops", "<link>"}}, false, 0},
      {"a directory", {{"vxserver-default.drops", "<dir>"}}, false, 0},
      {"too large", {{"vxserver-default.drops", "<big>"}}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ts::TempDir dir("ql-drops");
    for (const auto &[name, text] : c.files) {
      const std::string path = dir / name;
      if (text == "<fifo>") {
        // Nobody opens the FIFO for writing, so a reader that opened it in blocking mode would
        // hang the test here.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (text == "<link>") {
        // The target holds valid text that would add 7 if the link were followed, so the unknown
        // result comes from the link itself. The name "target" keeps the file from being counted
        // on its own.
        Put(dir / "target", mine);
        ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
      } else if (text == "<dir>") {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      } else if (text == "<big>") {
        // Grows by whole lines of 24 bytes, so the text ends between 1 and 24 bytes past
        // VX_DROPS_FILE_MAX.
        std::string big = h;
        while (big.size() <= VX_DROPS_FILE_MAX) big += "(dropped \"sc/wait42\" 7)\n";
        Put(path, big);
      } else {
        Put(path, text);
      }
    }
    // Starts at 99 so that an expected sum of 0 has to be written by the call and can't be a
    // leftover.
    uint64_t sum = 99;
    std::string why;
    EXPECT_EQ(VX_SumDrops(dir.path(), "sc/wait42", &sum, &why), c.known) << why;
    if (c.known) {
      EXPECT_EQ(sum, c.sum);
    }
    EXPECT_EQ(why.empty(), c.known) << why;
  }
  uint64_t sum = 99;
  std::string why;
  // A missing directory is a known sum of 0, unlike a drops file that is there but can't be read.
  EXPECT_TRUE(VX_SumDrops("/nonexistent-node-dir", "q", &sum, &why)) << why;
  EXPECT_EQ(sum, 0u) << "no node directory: nothing was dropped";
}

TEST(DropsFile, WriteReplacesTheWholeFile) {
  ts::TempDir dir("ql-drops");
  const std::string path = dir / VX_DropsFileName("default");
  ASSERT_EQ(VX_WriteDrops(path, {{"sc/wait1", 5}}), 0);
  // The second write names a different queue. If it merged or appended, "sc/wait1" would still
  // show up in the read below.
  ASSERT_EQ(VX_WriteDrops(path, {{"sc/wait2", 6}}), 0);
  VX_DropCounts read;
  std::string why;
  ASSERT_EQ(VX_ReadDrops(path, &read, &why), 0) << why;
  EXPECT_EQ(read, (VX_DropCounts{{"sc/wait2", 6}}));
  // The temporary name beside the file must be gone once the write has returned.
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  // A missing file gives 1, which callers can tell from the 0 of a successful read.
  EXPECT_EQ(VX_ReadDrops(dir / "none.drops", &read, &why), 1);
}

}  // namespace
