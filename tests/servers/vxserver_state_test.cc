/*
 * Checks that a point server's points and subscribers can be written to a state file and read back
 * unchanged. Text commands fill a PointServer through the Command helper, SaveState writes it to
 * the fixture's path, and LoadState reads that file into the fixture's own containers. Other tests
 * write the file by hand, or leave it out, to fix what loading does with damaged or absent state.
 */
#include "servers/vxserver_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ts_temp_dir.h"

namespace {

class NullTransport : public vx::Transport {
 public:
  bool AttachByAddr(vx::Subscriber *s) override {
    // The name is built from the pid, so a test can predict it: pid 42 gives "task42".
    s->name = "task" + std::to_string(s->addr.pid);
    s->handle = this;
    return true;
  }
  bool AttachByName(vx::Subscriber *) override { return false; }
  Sent Send(vx::Subscriber *, std::string_view) override { return Sent::kOk; }
  bool WaitForRoom(vx::Subscriber *) override { return true; }
  void Detach(vx::Subscriber *s) override { s->handle = nullptr; }
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/state";
  }
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // load follows.
  void WriteFile(const std::string &text) { std::ofstream(path_) << text; }
  int Command(vx::PointServer &s, std::string text, vx::ClientAddr from = {}) {
    // Handle gets the terminator as part of the command, so the size passed counts it.
    text.push_back('\0');
    return s.Handle(from, text.data(), text.size()).status;
  }

  ts::TempDir tmp_{"vxstate"};
  std::string dir_, path_;
  NullTransport transport_;
  std::map<std::string, vx::Point, std::less<>> points_;
  std::vector<vx::Subscriber> subs_;
};

TEST_F(StateTest, PointsAndSubscriptionsSurviveASaveAndALoad) {
  vx::PointServer server({}, &transport_);
  ASSERT_EQ(Command(server, "(create plant:T1)"), 0);
  ASSERT_EQ(Command(server, "(create S)"), 0);
  // The quoted value holds escaped quotes, parentheses and an escaped newline, all of which must
  // neither end the command early nor change on the way through the file.
  ASSERT_EQ(Command(server, "(write S 0 \"a b \\\"c\\\" (d)\\n\" 77 3 0 1000 5)"), 0);
  ASSERT_EQ(Command(server, "(add plant:T1 0.1 2000 6)"), 0);
  ASSERT_EQ(Command(server, "(secure plant:T1 4 4)"), 0);
  ASSERT_EQ(Command(server, "(lock plant:T1 4 1)"), 0);
  const vx::ClientAddr sub{0, 42, 7};
  ASSERT_EQ(Command(server, "(format 4)", sub), 0);
  ASSERT_EQ(Command(server, "(report S)", sub), 0);
  ASSERT_EQ(Command(server, "(report_all 9 1)", sub), 0);
  ASSERT_EQ(vx::SaveState(path_, server), 0);

  ASSERT_EQ(vx::LoadState(path_, &points_, &subs_), 0);
  ASSERT_EQ(points_.size(), 2u);
  const vx::Point &t1 = points_.at("plant:T1");
  EXPECT_EQ(t1.type, vx::kReal);
  // Exact equality is meant: the saved text must carry enough digits for 0.1 to read back as the
  // same double.
  EXPECT_EQ(t1.real, 0.1);
  EXPECT_EQ(t1.security, 4);
  EXPECT_EQ(t1.locked, 1);
  EXPECT_EQ(t1.seconds, 2000u);
  EXPECT_EQ(t1.nanoseconds, 6u);
  const vx::Point &s = points_.at("S");
  EXPECT_EQ(s.type, vx::kString);
  EXPECT_EQ(s.text, "a b \"c\" (d)\n");
  EXPECT_EQ(s.conf, 77);
  ASSERT_EQ(subs_.size(), 1u);
  EXPECT_EQ(subs_[0].name, "task42");
  EXPECT_EQ(subs_[0].format, 4);
  EXPECT_TRUE(subs_[0].all);
  EXPECT_EQ(subs_[0].number, 9);
  EXPECT_EQ(subs_[0].flag, 1);
  // Subscribing to everything sets only the all flag; the set keeps just the point reported by
  // name, without plant:T1.
  EXPECT_EQ(subs_[0].points, (std::set<std::string, std::less<>>{"S"}));
}

TEST_F(StateTest, MissingFileIsAnEmptyState) {
  // Absence counts as success with nothing loaded, unlike a damaged file, which gives -1.
  EXPECT_EQ(vx::LoadState(path_, &points_, &subs_), 0);
  EXPECT_TRUE(points_.empty());
  EXPECT_TRUE(subs_.empty());
}

TEST_F(StateTest, DamagedFilesAreRefusedAndNothingIsTaken) {
  const char *cases[] = {
      "(point A 1 1.5 100 0 0 1000 5)\n",               // no version line
      "(vxstate 2)\n",                                  // unknown version
      "(vxstate 1)\n(point A 1 1.5 100 0 0 10",         // cut short
      "(vxstate 1)\n(point A 7 1.5 100 0 0 1000 5)\n",  // unknown type
      "(vxstate 1)\n(point A 1 1.5)\n",                 // too few fields
      "(vxstate 1)\n(subscribes \"nobody\" \"A\")\n",   // no such subscriber
      "(vxstate 1)\n(subscriber \"x\" 1 0 0)\n",        // too few fields
      "(vxstate 1)\n(mystery)\n",
  };
  for (const char *text : cases) {
    WriteFile(text);
    // A marker entry put in before each load: it would vanish if the loader cleared or replaced
    // the map before it had accepted the whole file.
    points_["keep"] = vx::Point{};
    EXPECT_EQ(vx::LoadState(path_, &points_, &subs_), -1) << text;
    EXPECT_EQ(points_.count("keep"), 1u) << text;
  }
}

}  // namespace

namespace {

// The longest string value a server may hold, of the bytes that take the most room escaped,
// is saved and read back: the state file is never refused for a value the server took.
TEST_F(StateTest, TheLongestStringValueSavesAndLoads) {
  vx::CoreOptions o;
  o.report_capacity = 1 << 20;
  vx::PointServer server(o, &transport_);
  ASSERT_EQ(Command(server, "(create S)"), 0);
  for (const char c : {'v', '"', '\\'}) {
    SCOPED_TRACE(c);
    const std::string value(o.max_string, c);
    std::string escaped;
    // Quotes and backslashes each gain a backslash, so those values take twice max_string bytes in
    // the command, while 'v' takes one byte each.
    for (const char v : value) escaped += v == 'v' ? std::string(1, v) : std::string("\\") + v;
    ASSERT_EQ(Command(server, "(write S 0 \"" + escaped + "\" 100 0 0 1000 5)"), 0);
    // The limit counts the characters after unescaping, so all three values are accepted at full
    // length.
    ASSERT_EQ(server.Find("S")->text, value);
    ASSERT_EQ(vx::SaveState(path_, server), 0);
    ASSERT_EQ(vx::LoadState(path_, &points_, &subs_), 0);
    EXPECT_EQ(points_.at("S").text, value);
  }
  // One character past the limit is refused with status 1, which shows that the values above were
  // the longest possible.
  EXPECT_EQ(
      Command(server, "(write S 0 \"" + std::string(o.max_string + 1, 'v') + "\" 100 0 0 1000 5)"),
      1);
}

}  // namespace
