// What needs processes of its own: the hand-over of a second launch to the running instance,
// the private folder of its socket, and a restart that starts the executable anew.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "platform/qt/display_probe.h"
#include "platform/qt/single_instance.h"
#include "x11_rig.h"

namespace quillet::platform::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::BackgroundProgram;

class Processes : public ::testing::Test {
 protected:
  Processes() {
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", (runtime_.path()).string());
    env_.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env_.set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
    env_.set("QT_QPA_PLATFORM", "xcb");
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (rig_.dir() / "no-bus").string());
    env_.set("QUILLET_SKIP_HOTKEY", std::nullopt);
    env_.set("QUILLET_DEMO_RESTARTED", std::nullopt);
  }

  std::unique_ptr<BackgroundProgram> start_demo(
      const std::vector<std::string>& args, const std::string& log,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    return std::make_unique<BackgroundProgram>(QUILLET_SHELL_DEMO, args, env, "/dev/null",
                                               rig_.dir() / log);
  }
  std::string log(const std::string& name) {
    std::ifstream in(rig_.dir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path socket() const { return runtime_.path() / "quillet" / "dev.brannoc.quillet.sock"; }

  testkit::X11Rig rig_;
  testkit::IsolatedUserDirs dirs_;
  testkit::TempDir runtime_;
  testkit::ScopedEnv env_;
};

// In a Wayland session the plugin is chosen for Qt alone: the environment that every program we
// start inherits stays as it was.
TEST(WindowPlatform, IsChosenForQtWithoutTouchingTheEnvironment) {
  testkit::X11Rig x;
  struct Case {
    const char* what;
    std::optional<std::string> display;
    std::optional<std::string> user_plugin;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"XWayland there", x.display(), std::nullopt, "xcb"},
      {"no XWayland", std::nullopt, std::nullopt, "wayland"},
      {"the user's own plugin", x.display(), "offscreen", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ScopedEnv env("WAYLAND_DISPLAY", "wayland-test");
    env.set("DISPLAY", c.display);
    env.set("QT_QPA_PLATFORM", c.user_plugin);
    const std::optional<std::string> chosen = choose_window_platform();
    EXPECT_EQ(env_var("QT_QPA_PLATFORM"), c.user_plugin);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_TRUE(display_reachable(chosen));
  }
}

TEST_F(Processes, ASecondLaunchIsHandedToTheRunningInstanceUnlessHotkeysAreSkipped) {
  auto first = start_demo({}, "first.log");
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(socket()); }, 60s)) << log("first.log");
  struct stat st {};
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, ::getuid());

  auto second = start_demo({"--from", "the second"}, "second.log");
  ASSERT_TRUE(testkit::wait_until([&] { return !second->running(); }, 60s));
  EXPECT_EQ(second->stop(), 0);
  EXPECT_NE(log("second.log").find("handed over to the running instance"), std::string::npos);
  ASSERT_TRUE(testkit::wait_until(
      [&] { return log("first.log").find("second launch from ") != std::string::npos; }, 10s));
  EXPECT_NE(log("first.log").find(": --from the second\n"), std::string::npos) << log("first.log");
  EXPECT_TRUE(first->running());

  // A sandboxed run has no guard: it starts beside the running one and hands nothing over.
  auto sandboxed =
      start_demo({"--quit-after-ms", "4000"}, "sandboxed.log", {{"QUILLET_SKIP_HOTKEY", "1"}});
  ASSERT_TRUE(testkit::wait_until([&] { return !sandboxed->running(); }, 60s));
  EXPECT_EQ(sandboxed->stop(), 0);
  EXPECT_EQ(log("sandboxed.log").find("handed over"), std::string::npos);
  EXPECT_EQ(log("first.log").find("second launch", log("first.log").find("the second")),
            std::string::npos);

  // When the running instance has gone, its socket is gone with it and the next launch runs.
  EXPECT_EQ(first->stop(), -SIGTERM);
  auto third = start_demo({"--quit-after-ms", "3000"}, "third.log");
  ASSERT_TRUE(testkit::wait_until([&] { return !third->running(); }, 60s));
  EXPECT_EQ(log("third.log").find("handed over"), std::string::npos) << log("third.log");
}

TEST_F(Processes, ARestartStartsTheExecutableAgainWithItsArgumentsAndNoInheritedDescriptor) {
  const auto probe = rig_.dir() / "probe.txt";
  auto first = start_demo(
      {"--restart-once", "--quit-after-ms", "6000", "--probe-file", probe.string(), "two words"},
      "restart.log");
  // The first process ends by the restart; the second writes its line and quits on its own.
  ASSERT_TRUE(testkit::wait_until([&] { return !first->running(); }, 60s)) << log("restart.log");
  EXPECT_EQ(first->stop(), 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::ifstream in(probe);
        lines.clear();
        for (std::string line; std::getline(in, line);) {
          lines.push_back(line);
        }
        return lines.size() >= 2;
      },
      60s))
      << log("restart.log");
  const std::string args =
      "args=--restart-once --quit-after-ms 6000 --probe-file " + probe.string() + " two words ";
  EXPECT_EQ(lines[0].substr(0, lines[0].find("fds=")), args);
  EXPECT_EQ(lines[1], args + "fds=0,1,2");
  // The new instance could take the instance socket and the hotkey the old one let go of.
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(socket()); }, 30s));
  const auto text = log("restart.log");
  EXPECT_EQ(text.find("handed over"), std::string::npos) << text;
  EXPECT_EQ(text.find("already taken"), std::string::npos) << text;
  EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(socket()); }, 30s))
      << "the relaunched instance did not end";
}

TEST(PrivateRuntimeDir, IsMadePrivateAndRefusedWhenItIsNotOurs) {
  testkit::TempDir runtime;
  testkit::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const auto dir = private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime.path() / "quillet");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // Opened up by someone: closed again.
  ASSERT_EQ(::chmod(dir->c_str(), 0777), 0);
  ASSERT_TRUE(private_runtime_dir());
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  // Another user's folder, a link or a file in its place is never used.
  ASSERT_EQ(::chown(dir->c_str(), 4242, 4242), 0);
  EXPECT_NE(private_runtime_dir().error().find("belongs to another user"), std::string::npos);
  fs::remove(*dir);
  fs::create_directory(runtime.path() / "elsewhere");
  fs::create_directory_symlink(runtime.path() / "elsewhere", *dir);
  EXPECT_NE(private_runtime_dir().error().find("is not a folder"), std::string::npos);
  fs::remove(*dir);
  testkit::write_file(*dir, "");
  EXPECT_NE(private_runtime_dir().error().find("is not a folder"), std::string::npos);
  // Without a runtime folder: one of our own under /tmp.
  testkit::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  const auto fallback = private_runtime_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, fs::path("/tmp") / ("quillet-" + std::to_string(::getuid())));
}

}  // namespace
}  // namespace quillet::platform::qt
