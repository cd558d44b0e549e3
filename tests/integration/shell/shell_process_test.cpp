// A restart as a user sees it: the running process ends, and the same executable runs again with
// the same arguments, finds the instance socket and the hotkey free, and is told to show its
// widget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "x11_rig.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

TEST(Restart, TheProcessEndsAndTheSameCommandLineRunsAgainWithTheWidgetForced) {
  testkit::X11Rig rig;
  testkit::IsolatedUserDirs dirs;
  testkit::TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  testkit::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  env.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env.set("QT_QPA_PLATFORM", "xcb");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (rig.dir() / "no-bus").string());
  env.set("QUILLET_SKIP_HOTKEY", std::nullopt);
  env.set("QUILLET_FORCE_SHOW_WIDGET", std::nullopt);
  const fs::path probe = rig.dir() / "probe.txt";
  env.set("QUILLET_PROBE_FILE", probe.string());
  const fs::path socket = runtime.path() / "quillet" / "dev.brannoc.quillet.sock";

  testkit::BackgroundProgram first(QUILLET_RESTART_PROBE, {"two words", "--flag"}, {}, "/dev/null",
                                   rig.dir() / "stderr.log");
  ASSERT_TRUE(testkit::wait_until([&] { return !first.running(); }, 60s));
  EXPECT_EQ(first.stop(), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return lines_of(probe).size() >= 2; }, 60s))
      << testkit::read_file(rig.dir() / "stderr.log");
  EXPECT_THAT(lines_of(probe),
              ElementsAre("args=two words|--flag force=- hotkey=registered (Control+Space)",
                          "args=two words|--flag force=1 hotkey=registered (Control+Space)"));
  // The relaunched one ends by itself and takes its socket with it.
  EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(socket); }, 30s));
  const std::string log = testkit::read_file(rig.dir() / "stderr.log");
  EXPECT_THAT(log, HasSubstr("[quillet] restarting\n"));
  EXPECT_THAT(log, Not(HasSubstr("handed over")));
  EXPECT_THAT(log, Not(HasSubstr("restart failed")));
}

}  // namespace
}  // namespace quillet
