// The trend page in a real browser: a node with known samples, qlweb with a token, and
// web/test/page_test.js driving Debian's chromium through puppeteer-core. The screenshot it
// takes is left in the build directory (tests/qlweb/page.png) to be looked at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tests/qlweb/node_fixture.h"

namespace {

constexpr const char *kA = "Ferolt_14_0117";
constexpr const char *kB = "Ferolt_14_0502";
constexpr const char *kToken = "page-test-token-0123456789";

bool OnPath(const std::string &program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PageTest : public WebNode {
 protected:
  void BeforeHistorian() override {
    base_ = std::floor(static_cast<double>(time(nullptr))) - 600;
    Write(kA, base_ - 1000, 0);
    Write(kB, base_ - 1000, 20);
  }
  double base_ = 0;
};

TEST_F(PageTest, PicksZoomsFollowsAndDrawsWhereTheDataSays) {
  const std::string web = std::string(QL_SOURCE_DIR) + "/web";
  if (!OnPath("node") || !std::filesystem::exists(web + "/node_modules/puppeteer-core") ||
      !(OnPath("chromium") || OnPath("chromium-headless-shell") || getenv("QL_CHROMIUM"))) {
    GTEST_SKIP() << "needs node, chromium and npm ci in web/ (scripts/deps.sh installs them)";
  }
  std::ofstream(dir_ + "/token") << kToken << "\n";
  chmod((dir_ + "/token").c_str(), 0600);
  // Two points of two units: the chart gets an axis for each.
  const std::string config = dir_ + "/plant.toml";
  std::ofstream(config) << "[[point]]\nname = \"" << kA
                        << "\"\ndomain = \"default\"\nunit = \"bar\"\ndescription = \"Feed "
                           "pump 1 discharge pressure\"\n\n[[point]]\nname = \""
                        << kB << "\"\ndomain = \"default\"\nunit = \"degC\"\n";
  ASSERT_NO_FATAL_FAILURE(StartNode({"--token-file", dir_ + "/token"}, true, {"--config", config}));
  // A rising ramp with a gap of 60 s in it, and a slow sine beside it.
  for (int i = 0; i < 400; ++i) {
    const double t = base_ + i + (i >= 200 ? 60 : 0);
    Write(kA, t, i / 10.0);
    Write(kB, t, 20 + 5 * std::sin(i / 30.0));
  }
  WaitRecorded(kA, base_ + 459);
  WaitRecorded(kB, base_ + 459);

  const std::string shot = sv::BuildDir() + "/tests/qlweb/page.png";
  const std::string command = "QL_URL=http://127.0.0.1:" + std::to_string(port_) +
                              " QL_TOKEN=" + kToken + " QL_SCREENSHOT='" + shot + "' node '" + web +
                              "/test/page_test.js' 2>&1";
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::cout << text;
}

}  // namespace
