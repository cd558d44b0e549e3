// The desktop app as it starts on a user's desktop: its three windows and their window-manager
// hints, the widget in its corner, the hand-over of a second launch, another user's command line
// refused, and a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "app_rig.h"
#include "platform/process.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto START_LIMIT = 90s;

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

WorkArea work_area(X11Rig& x) {
  WorkArea area;
  const auto out = x.run_tool("xprop", {"-root", "_NET_WORKAREA"});
  std::smatch m;
  if (out && std::regex_search(*out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
    area = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }
  return area;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class App : public ::testing::Test {
 protected:
  AppRig rig_;
};

TEST_F(App, StartsWithItsWindowsHiddenAndShowsTheWidgetInItsCorner) {
  auto app = rig_.start();
  ASSERT_TRUE(rig_.wait_mapped("Quillet", true, START_LIMIT)) << rig_.log();

  for (const std::string title : {"Quillet Settings", "Quillet History"}) {
    const auto facts = rig_.window_facts(title);
    ASSERT_TRUE(facts) << title << "\n" << rig_.log();
    EXPECT_FALSE(facts->mapped) << title;
  }

  const auto widget = rig_.window_facts("Quillet");
  ASSERT_TRUE(widget);
  const std::string& p = widget->props;
  EXPECT_TRUE(has(p, "_NET_WM_STATE_ABOVE")) << p;
  EXPECT_TRUE(has(p, "_NET_WM_STATE_SKIP_TASKBAR")) << p;
  // On every workspace: openbox says so by the desktop number (it keeps no sticky state).
  EXPECT_TRUE(has(p, "_NET_WM_DESKTOP(CARDINAL) = 4294967295")) << p;
  EXPECT_TRUE(has(p, "Client accepts input or input focus: False")) << p;
  EXPECT_TRUE(std::regex_search(
      p, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x[0-9a-f]+, 0x0,)")))
      << p;

  // The collapsed circle, 64 x 64 at scale 1, 24 px inside the bottom-right of the work area.
  const WorkArea area = work_area(rig_.x());
  EXPECT_EQ(widget->width, 64);
  EXPECT_EQ(widget->height, 64);
  EXPECT_EQ(widget->x, area.x + area.width - 24 - 64);
  EXPECT_EQ(widget->y, area.y + area.height - 24 - 64);

  // Settings has one size only; History can be resized.
  const auto settings = rig_.window_facts("Quillet Settings");
  const auto history = rig_.window_facts("Quillet History");
  ASSERT_TRUE(settings && history);
  EXPECT_TRUE(has(settings->props, "program specified minimum size: 560 by 600"))
      << settings->props;
  EXPECT_TRUE(has(settings->props, "program specified maximum size: 560 by 600"))
      << settings->props;
  EXPECT_FALSE(has(history->props, "program specified maximum size: 680 by 640")) << history->props;

  // The build tree's program has its resources beside it, as an installed one does.
  EXPECT_FALSE(has(rig_.log(), "voice-activity model missing")) << rig_.log();
}

// A copy of the program somewhere else, without the "resources/" folder it ships with, still
// starts, and says which file it misses and where it looked: it must not use the build tree's.
TEST_F(App, ACopyWithoutItsResourcesSaysWhatItMisses) {
  TempDir elsewhere;
  const fs::path copy = elsewhere / "quillet";
  std::error_code ec;
  fs::create_hard_link(QUILLET_BINARY, copy, ec);
  if (ec) {
    fs::copy_file(QUILLET_BINARY, copy);
  }
  BackgroundProgram app(copy.string(), {}, {}, "/dev/null", rig_.x().dir() / "moved.log");
  ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log("moved.log");
  const std::string expected =
      "[quillet] voice-activity model missing: " +
      (elsewhere.path() / "resources" / "ggml-silero-v6.2.0.bin").string() +
      " is not there — dictations are transcribed whole, silences "
      "included; reinstall Quillet or put its \"resources/\" folder back "
      "beside " +
      elsewhere.path().string() + "\n";
  EXPECT_TRUE(has(rig_.log("moved.log"), expected)) << rig_.log("moved.log");
  EXPECT_TRUE(has(read_file(rig_.dirs().local() / "quillet" / "setup.log"),
                  expected.substr(std::string("[quillet] ").size())));
}

TEST_F(App, AHiddenWidgetStaysHiddenUnlessTheStartForcesIt) {
  rig_.write_settings([](Settings& s) { s.widgetHidden = true; });
  {
    auto app = rig_.start();
    ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log();
    // A window shown on request comes after the start-up's own showing, which would have mapped
    // the widget first.
    ASSERT_TRUE(rig_.request("POST", "/windows/settings")) << rig_.log();
    ASSERT_TRUE(rig_.wait_mapped("Quillet Settings", true, START_LIMIT)) << rig_.log();
    const auto widget = rig_.window_facts("Quillet");
    ASSERT_TRUE(widget) << rig_.log();
    EXPECT_FALSE(widget->mapped);
    EXPECT_EQ(app->stop(), -SIGTERM);
  }

  // Set to nothing still counts: the widget shows, the setting stays as it was.
  auto app = rig_.start({}, "forced.log", {{"QUILLET_FORCE_SHOW_WIDGET", ""}});
  ASSERT_TRUE(rig_.wait_mapped("Quillet", true, START_LIMIT)) << rig_.log("forced.log");
  EXPECT_TRUE(load_settings().widgetHidden);
}

TEST_F(App, ASecondLaunchSummonsTheFirstInstanceAndEnds) {
  rig_.write_settings([](Settings& s) { s.widgetHidden = true; });
  auto first = rig_.start();
  ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log();
  ASSERT_FALSE(rig_.window_facts("Quillet")->mapped);

  const auto second = rig_.run({"--verbose"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(rig_.wait_mapped("Quillet", true, 20s)) << rig_.log();
  EXPECT_TRUE(first->running());
}

// A second account's command line, with its own settings naming the same port, is told that it
// was refused, and reaches nothing of this user's app.
TEST_F(App, AnotherUsersCommandLineIsToldItWasRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "taking another account needs root";
  }
  auto app = rig_.start();
  ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log();
  TempDir theirs;
  fs::permissions(theirs.path(), fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  Settings settings = default_settings();
  settings.port = rig_.port();
  fs::create_directories(theirs / "quillet");
  write_file(theirs / "quillet" / "settings.json", settings_file_text(settings));
  fs::permissions(theirs / "quillet",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string refused = fmt::format(
      "error: Quillet on port {} refused the request: the request came from another user's "
      "program — only the user Quillet runs as can use it\n",
      rig_.port());
  for (const char* option : {"--status", "--toggle"}) {
    SCOPED_TRACE(option);
    const auto ran = platform::run_process(
        {.program = "/usr/bin/setpriv",
         .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i",
                  "HOME=/nonexistent", "XDG_CONFIG_HOME=" + theirs.path().string(),
                  "PATH=/usr/bin:/bin", QUILLET_BINARY, option},
         .time_limit = 60s});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_EQ(ran->out, "");
    EXPECT_EQ(ran->err, refused);
  }
  const auto status = rig_.request_json("GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "idle");  // the toggle started nothing
}

TEST_F(App, WithHotkeysSkippedASecondInstanceStartsBesideTheFirst) {
  auto first = rig_.start();
  ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log();

  // Its own folders and port, so that it is a whole second app.
  TempDir other;
  const ReservedPort reserved;
  const std::uint16_t other_port = reserved.port();
  {
    ScopedEnv env;
    env.set("APPDATA", (other.path() / "roaming").string());
    Settings s = default_settings();
    s.port = other_port;
    ASSERT_TRUE(save_settings(s));
  }
  auto second = rig_.start({}, "second.log",
                           {{"QUILLET_SKIP_HOTKEY", "1"},
                            {"APPDATA", (other.path() / "roaming").string()},
                            {"LOCALAPPDATA", (other.path() / "local").string()}});
  EXPECT_TRUE(wait_until([&] { return rig_.request("GET", "/status", other_port).has_value(); },
                         START_LIMIT, 100ms))
      << rig_.log("second.log");
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
  // The endpoint answers before the window thread has made the widgets: wait for both.
  EXPECT_TRUE(
      wait_until([&] { return rig_.windows_named("Quillet").size() == 2U; }, START_LIMIT, 100ms))
      << rig_.windows_named("Quillet").size() << " widgets";
}

// The text of a file under /proc, or nothing for a process that went meanwhile: its files then
// fail to open or, once open, to read (ESRCH), which the stream library reports by throwing.
std::string proc_text(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Processes come and go while the folder is read: one that went has no command line.
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

pid_t parent_of(pid_t pid) {
  // "PID (NAME) STATE PPID ...", where NAME may hold blanks and parentheses.
  // A process that went meanwhile has no parent to tell.
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) {
    return -1;
  }
  std::istringstream rest(stat.substr(end_of_name + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

TEST_F(App, ARestartEndsTheProcessAndStartsItAgainWithTheSameArguments) {
  rig_.write_settings([](Settings& s) { s.widgetHidden = true; });
  const std::string marker =
      "--marker-" + std::to_string(::getpid()) + "-" + std::to_string(rig_.port());
  auto first = rig_.start({marker, "--verbose"});
  ASSERT_TRUE(rig_.wait_for_endpoint(START_LIMIT)) << rig_.log();

  const auto reply = rig_.request_json("POST", "/restart");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}, {"restarting", true}}));
  // The old process is held back from ending once its successor exists, as a busy machine holds
  // up the teardown of windows and web engine: what it had not let go of before the relaunch,
  // the new one must do without.
  // The successor is the one process with the marker that is not the old one's child (those are
  // its own helpers between fork and exec); the relaunch detaches it.
  const auto successor_started = [&] {
    for (const pid_t pid : processes_with(marker)) {
      if (pid != first->pid() && parent_of(pid) != first->pid()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return successor_started() || !first->running(); }, 30s));
  const bool held = first->running() && ::kill(first->pid(), SIGSTOP) == 0;
  const bool answered = rig_.wait_for_endpoint(START_LIMIT);
  if (held) {
    ::kill(first->pid(), SIGCONT);
  }
  ASSERT_TRUE(answered) << rig_.log();
  const std::string address = "http://127.0.0.1:" + std::to_string(rig_.port());
  const std::string log = rig_.log();
  const auto closed =
      log.find("[quillet] control endpoint on " + address + " closed for the restart\n");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(closed, log.rfind("[quillet] control endpoint on " + address + "\n")) << log;
  ASSERT_TRUE(wait_until([&] { return !first->running(); }, 30s)) << rig_.log();
  EXPECT_EQ(first->stop(), 0);

  std::vector<pid_t> relaunched;
  ASSERT_TRUE(wait_until(
      [&] {
        relaunched = processes_with(marker);
        return relaunched.size() == 1;
      },
      30s));
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGTERM); }
  } reaper{relaunched[0]};
  std::string cmdline = read_file("/proc/" + std::to_string(relaunched[0]) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, std::string(QUILLET_BINARY) + " " + marker + " --verbose ");

  // Shown although widgetHidden is set: a restart must not leave the user without the widget.
  EXPECT_TRUE(rig_.wait_for_endpoint(START_LIMIT));
  EXPECT_TRUE(rig_.wait_mapped("Quillet", true, START_LIMIT)) << rig_.log();
  EXPECT_TRUE(load_settings().widgetHidden);
}

}  // namespace
}  // namespace quillet::testkit
