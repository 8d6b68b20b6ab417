// The configuration file: good files and what they give, bad files and the message that names
// the file, the line and the setting.
#include "config/cf_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/ts_temp_dir.h"

namespace {

// ParseConfig is handed its text directly, so this path is only a label here: it comes back in
// Config::path and starts each error message.
constexpr const char *kPath = "plant.toml";

// Parses text that must be good. A helper that returns a value cannot use ASSERT, which returns
// void, so a refusal is recorded with its message and the calling test goes on with whatever the
// config then holds.
cf::Config Parse(const std::string &text) {
  cf::Config c;
  std::string error;
  EXPECT_TRUE(cf::ParseConfig(text, kPath, &c, &error)) << error;
  return c;
}

// With no point key at all the ten built-in points apply, while path still names the file that was
// parsed. The size check is an ASSERT because points[0] and points[9] are read after it.
TEST(ConfigTest, EmptyFileGivesTheBuiltInPoints) {
  const cf::Config c = Parse("");
  ASSERT_EQ(c.points.size(), 10u);
  EXPECT_EQ(c.points[0].recorded_name(), "Ferolt_14_0117");
  EXPECT_EQ(c.points[9].recorded_name(), "Ferolt_24_0303");
  EXPECT_EQ(c.points[0].gap, 2.0);
  EXPECT_EQ(c.path, kPath);
  EXPECT_TRUE(c.historian.histories.empty());
  EXPECT_TRUE(c.node.dir.empty());
}

// Unlike the config parsed from an empty file, this one came from no file, which its empty path
// shows. The order of the points must follow kBuiltInPoints, since they are compared index by
// index.
TEST(ConfigTest, BuiltInConfigHasTheTenPointsOfTheDefaultDomain) {
  const cf::Config c = cf::BuiltInConfig();
  ASSERT_EQ(c.points.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(c.points[i].name, cf::kBuiltInPoints[i]);
    EXPECT_EQ(c.points[i].domain, "default");
  }
  EXPECT_TRUE(c.path.empty());
}

// The values differ from the defaults where a default is known, such as gap 5 against the built-in
// 2, so a setting that was ignored would show up.
TEST(ConfigTest, EveryPointSettingIsRead) {
  const cf::Config c = Parse(R"(
[historian]
histories = "/var/lib/quorlog"
gap = 5
future_tolerance = 60
query_memory = 1e8
day_rollover = false

[node]
dir = "/run/quorlog"

[[point]]
name = "T1"
domain = "plant"
description = "Reactor \"A\" inlet, deg C"
unit = "°C"
low = -10
high = 250.5
gap = 0.5

[[point]]
name = "Ferolt_14_0117"
domain = "default"
)");
  EXPECT_EQ(c.historian.histories, "/var/lib/quorlog");
  EXPECT_EQ(c.historian.gap, 5.0);
  EXPECT_EQ(c.historian.future_tolerance, 60.0);
  EXPECT_EQ(c.historian.query_memory, 1e8);
  EXPECT_EQ(c.historian.day_rollover, false);
  EXPECT_EQ(c.node.dir, "/run/quorlog");
  ASSERT_EQ(c.points.size(), 2u);
  const cf::PointConfig &p = c.points[0];
  EXPECT_EQ(p.recorded_name(), "plant:T1");
  // The raw string literal keeps the backslashes, so it is the TOML parser that turns \" into a
  // plain quote.
  EXPECT_EQ(p.description, "Reactor \"A\" inlet, deg C");
  EXPECT_EQ(p.unit, "°C");
  EXPECT_EQ(p.low, -10.0);
  EXPECT_EQ(p.high, 250.5);
  EXPECT_EQ(p.gap, 0.5);
  EXPECT_EQ(p.line, 12);
  // The second point takes [historian] gap, has no range and goes by its bare name.
  EXPECT_EQ(c.points[1].recorded_name(), "Ferolt_14_0117");
  EXPECT_EQ(c.points[1].gap, 5.0);
  EXPECT_FALSE(c.points[1].low.has_value());
  EXPECT_FALSE(c.points[1].high.has_value());
}

// The inline form gives the same result as [[point]] tables. An explicit empty array means no
// points, unlike a missing point key, which brings in the ten built-in ones.
TEST(ConfigTest, InlineArrayOfPointsAndAnEmptyOne) {
  cf::Config c = Parse("point = [{name = \"A\", domain = \"x\"}, {name = \"B\", domain = \"x\"}]");
  ASSERT_EQ(c.points.size(), 2u);
  EXPECT_EQ(c.points[1].recorded_name(), "x:B");
  c = Parse("point = []");
  EXPECT_TRUE(c.points.empty());
}

// Domain and name together identify a point: a:P and b:P may coexist, while d:A given twice is
// refused among the bad cases.
TEST(ConfigTest, SameNameInTwoDomainsIsTwoPoints) {
  const cf::Config c =
      Parse("[[point]]\nname = \"P\"\ndomain = \"a\"\n[[point]]\nname = \"P\"\ndomain = \"b\"\n");
  ASSERT_EQ(c.points.size(), 2u);
}

// One refused file: a label for the failure trace, the TOML text, and the expected message from
// the line number on.
struct BadCase {
  const char *what;
  const char *text;
  const char *message;  // the whole message after "plant.toml:"
};

const BadCase kBad[] = {
    {"syntax", "[historian\n", "1: not TOML: "},
    {"unknown table", "[web2]\nlisten = 1\n", "1: web2: is not a table of this file"},
    {"unknown historian key", "[historian]\nhistory = \"/h\"\n",
     "2: historian.history: is not a setting of [historian]"},
    {"unknown node key", "[node]\ndirectory = \"/n\"\n",
     "2: node.directory: is not a setting of [node]"},
    {"unknown point key", "[[point]]\nname = \"A\"\ndomain = \"d\"\nunits = \"bar\"\n",
     "4: point.units: is not a setting of a point"},
    {"duplicate point",
     "[[point]]\nname = \"A\"\ndomain = \"d\"\n[[point]]\nname = \"A\"\n"
     "domain = \"d\"\n",
     "4: point.name: \"d:A\" is configured twice (first on line 1)"},
    {"empty name", "[[point]]\nname = \"\"\ndomain = \"d\"\n", "2: point.name: the name is empty"},
    {"name with a space", "[[point]]\nname = \"A B\"\ndomain = \"d\"\n",
     "2: point.name: the name holds a space"},
    {"name with a slash", "[[point]]\nname = \"../etc\"\ndomain = \"d\"\n",
     "2: point.name: the name holds a '/'"},
    {"name with a colon", "[[point]]\nname = \"d:A\"\ndomain = \"d\"\n",
     "2: point.name: the name holds a ':'"},
    {"dot name", "[[point]]\nname = \"..\"\ndomain = \"d\"\n", "2: point.name: the name is \".\""},
    {"name too long",
     "[[point]]\nname = "
     "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\ndomain = \"d\"\n",
     "2: point.name: the name is longer than 128 bytes"},
    {"name too long with its domain",
     "[[point]]\nname = "
     "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\ndomain = \"d\"\n",
     "1: point.name: \"d:AAAA"},
    {"name not a string", "[[point]]\nname = 12\ndomain = \"d\"\n",
     "2: point.name: must be a string"},
    {"missing name", "[[point]]\ndomain = \"d\"\n", "1: point.name: is missing"},
    {"missing domain", "[[point]]\nname = \"A\"\n", "1: point.domain: is missing"},
    {"domain too long", "[[point]]\nname = \"A\"\ndomain = \"abcdefghijkl\"\n",
     "3: point.domain: the domain is longer than 11 bytes"},
    {"zero gap", "[[point]]\nname = \"A\"\ndomain = \"d\"\ngap = 0\n",
     "4: point.gap: must be a positive number of seconds"},
    {"negative gap", "[[point]]\nname = \"A\"\ndomain = \"d\"\ngap = -1.5\n",
     "4: point.gap: must be a positive number of seconds"},
    {"text gap", "[[point]]\nname = \"A\"\ndomain = \"d\"\ngap = \"2\"\n",
     "4: point.gap: must be a positive number of seconds"},
    {"infinite gap", "[historian]\ngap = inf\n", "2: historian.gap: must be a positive number"},
    {"nan low", "[[point]]\nname = \"A\"\ndomain = \"d\"\nlow = nan\n",
     "4: point.low: must be a finite number"},
    {"low above high", "[[point]]\nname = \"A\"\ndomain = \"d\"\nlow = 5\nhigh = 1\n",
     "4: point.low: must lie below point.high"},
    {"control character", "[[point]]\nname = \"A\"\ndomain = \"d\"\ndescription = \"a\\tb\"\n",
     "4: point.description: holds a control character"},
    {"unit too long",
     "[[point]]\nname = \"A\"\ndomain = \"d\"\nunit = \"0123456789012345678901234567890123\"\n",
     "4: point.unit: is longer than 32 bytes"},
    {"point not a table", "point = [1, 2]\n", "1: point: must be a table"},
    {"point not an array", "point = \"A\"\n", "1: point: must be an array of tables"},
    {"historian not a table", "historian = 3\n", "1: historian: must be a table"},
    {"empty histories", "[historian]\nhistories = \"\"\n", "2: historian.histories: is empty"},
    {"duplicate key", "[[point]]\nname = \"A\"\nname = \"B\"\n", "3: not TOML: "},
    {"negative tolerance", "[historian]\nfuture_tolerance = -1\n",
     "2: historian.future_tolerance: must be a number of seconds, 0 or more"},
    {"no query memory", "[historian]\nquery_memory = 0\n",
     "2: historian.query_memory: must be a number of bytes above 0"},
    {"rollover not a boolean", "[historian]\nday_rollover = 1\n",
     "2: historian.day_rollover: must be true or false"},
    {"newline in a key", "[historian]\n\"a\\nb\" = 1\n",
     "2: historian.a\\x0ab: is not a setting of [historian]"},
};

TEST(ConfigTest, BadFilesAreRefusedWithFileLineAndSetting) {
  for (const BadCase &c : kBad) {
    SCOPED_TRACE(c.what);
    // Starts each case from a recognisable config, ten points and a marked histories value, so
    // that a parse which fails halfway and has already stored something is caught below.
    cf::Config config = cf::BuiltInConfig();
    config.historian.histories = "kept";
    std::string error;
    EXPECT_FALSE(cf::ParseConfig(c.text, kPath, &config, &error));
    // rfind with position 0 can match only at the start, so this is a prefix test. Entries may
    // therefore stop early, as "1: not TOML: " does to leave the parser's own wording open.
    EXPECT_EQ(error.rfind(std::string(kPath) + ":" + c.message, 0), 0u) << error;
    // A message must stay on one line even when the file's text gets into it: the key with a line
    // break is shown as a\x0ab.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A refused file changes nothing.
    EXPECT_EQ(config.historian.histories, "kept");
    EXPECT_EQ(config.points.size(), 10u);
  }
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  ts::TempDir tmp_{"cf_config_test"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigFileTest, LoadReadsTheFileAndNamesItInMessages) {
  const std::string good = Write("good.toml", "[[point]]\nname = \"A\"\ndomain = \"d\"\n");
  cf::Config c;
  std::string error;
  ASSERT_TRUE(cf::LoadConfig(good, &c, &error)) << error;
  EXPECT_EQ(c.path, good);
  ASSERT_EQ(c.points.size(), 1u);

  const std::string bad = Write("bad.toml", "\n\n[[point]]\nname = \"A\"\n");
  EXPECT_FALSE(cf::LoadConfig(bad, &c, &error));
  EXPECT_EQ(error, bad + ":3: point.domain: is missing (for example \"default\")");

  EXPECT_FALSE(cf::LoadConfig(dir_ + "/missing.toml", &c, &error));
  EXPECT_EQ(error, dir_ + "/missing.toml: cannot read: No such file or directory");
  // A directory exists but cannot be read as a file. Only part of the message is checked, not the
  // system's reason.
  EXPECT_FALSE(cf::LoadConfig(dir_, &c, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// The order matters: the default is first tried while it does not exist, which gives an empty
// path, and again once it is written. The given path is returned although the test never creates
// that file.
TEST_F(ConfigFileTest, ChoosePrefersTheGivenFileThenTheDefaultIfPresent) {
  const std::string def = dir_ + "/quorlog.toml";
  EXPECT_EQ(cf::ChooseConfigPath("", def), "");
  EXPECT_EQ(cf::ChooseConfigPath("given.toml", def), "given.toml");
  Write("quorlog.toml", "");
  EXPECT_EQ(cf::ChooseConfigPath("", def), def);
  EXPECT_EQ(cf::ChooseConfigPath("given.toml", def), "given.toml");
}

// A recorded name may hold the colon that joins domain and name, which point.name itself refuses.
// The limit is 128 bytes, so 129 fail.
TEST(ConfigTest, RecordedNamesAreCheckedAsTheStoreTakesThem) {
  std::string why;
  EXPECT_TRUE(cf::ValidRecordedName("plant:T1", &why));
  EXPECT_FALSE(cf::ValidRecordedName("", &why));
  EXPECT_FALSE(cf::ValidRecordedName("a b", &why));
  EXPECT_FALSE(cf::ValidRecordedName("a/b", &why));
  EXPECT_FALSE(cf::ValidRecordedName(std::string(129, 'x'), &why));
}

}  // namespace

namespace {

// Ties the test to the example file: changing its number of points, their order or these gaps
// means changing the expectations here. QL_SOURCE_DIR must be defined by the build as a string.
TEST(ConfigTest, TheExampleFileOfTheRepositoryIsGood) {
  cf::Config c;
  std::string error;
  ASSERT_TRUE(
      cf::LoadConfig(std::string(QL_SOURCE_DIR) + "/config/quorlog.example.toml", &c, &error))
      << error;
  ASSERT_EQ(c.points.size(), 3u);
  EXPECT_EQ(c.points[2].recorded_name(), "plant:FIC_2001");
  EXPECT_EQ(c.points[1].gap, 10.0);
  EXPECT_EQ(c.points[0].gap, 2.0);
}

}  // namespace
