// The shell's ways into a running app, on a real X server with a window manager and a tray host:
// hotkeys pressed in another client (xdotool), the tray icon and its menu, and a second launch
// handed over by another process. The dictation behind them runs through the real core, with
// the recorder, engine and delivery scripted at their seams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/managed_core.h"
#include "core/status.h"
#include "core_rig.h"
#include "diag/tray_status.h"
#include "platform/linux/x11_hotkeys.h"
#include "platform/qt/asset_table.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/web_window.h"
#include "settings/settings.h"
#include "shell/second_launch.h"
#include "shell/tray_menu.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/hotkeys.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"
#include "x11_rig.h"

namespace quillet::coretest {
namespace {

using platform::qt::QtApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

char* program_args[] = {const_cast<char*>("shell_app_test"), nullptr};
int program_argc = 1;

using Texts = std::pair<std::string, std::string>;
// The hotkey status pair, comparable.
std::optional<Texts> status_texts() {
  const auto status = hotkey_status();
  if (!status) {
    return std::nullopt;
  }
  return Texts{status->dictation, status->widget};
}

// Runs the window thread's event loop until `done` holds or the time is up.
template <class Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds limit = PATIENCE) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  const auto until = Clock::now() + time;
  pump_until([&] { return Clock::now() >= until; }, time + 1s);
}

// The recorder and the fakes behind the managed Core. The managed slot keeps the Core to the end
// of the process, and the Core the recorder's channel: these are never torn down.
struct Seams {
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  FakeRecorder recorder;
};
Seams& seams() {
  static Seams* kept = new Seams;
  return *kept;
}

// The web engine starts once per process and cannot be started again after its application has
// gone: a second app in this process crashes inside it, also when the first opened no window
// (the app's context starts the engine). Once one has run, each later test runs in a process of
// its own (this binary, that one test), and its outcome is the test's.
bool& web_engine_used() {
  static bool used = false;
  return used;
}

class Shell : public ::testing::Test {
 protected:
  Shell() {
    std::filesystem::permissions(runtime_dir_.path(), std::filesystem::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", runtime_dir_.path().string());
    env_.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env_.set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
    env_.set("QT_QPA_PLATFORM", "xcb");
    // No session bus: the tray then goes through the X tray protocol to trayer.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (rig_.dir() / "no-bus").string());
    env_.set("QUILLET_SKIP_HOTKEY", std::nullopt);
  }
  ~Shell() override {
    fakes_->open_gates();
    recorder_.open_gates();
  }

  void SetUp() override {
    if (!web_engine_used()) {
      return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = "'" + self.string() + "' --gtest_filter=" + name;
    const int code = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0)
        << name << " failed in a process of its own (status " << code << ")";
    GTEST_SKIP() << "passed in a process of its own: the web engine already ran in this one";
  }

  // The app with its context (without the default icon when asked), its windows when asked, and
  // the one Core over the app's own handle, registered as the app's managed state.
  void start(Settings settings = {}, bool windows = true, bool with_icon = true) {
    auto context = platform::qt::app_context(platform::qt::embedded_assets());
    ASSERT_TRUE(context) << context.error();
    if (!with_icon) {
      context->default_window_icon.reset();
    }
    app_ = std::make_unique<QtApp>(program_argc, program_args, std::move(*context));
    web_engine_used() = true;
    if (windows) {
      ASSERT_TRUE(app_->create_windows());
    }
    ASSERT_TRUE(save_settings(settings));
    CoreOptions options;
    options.timings = quick_timings();
    use_fake_services(options, fakes_);
    options.shell.show_widget = [](Core& core, bool quiet) { return show_widget(core, quiet); };
    options.shell.hotkey_status = [] { return hotkey_status(); };
    options.shell.ensure_window = [](platform::AppBridge& app, const std::string& label) {
      return ensure_window(app, label);
    };
    core_ = make_core(app_->handle(), recorder_.sender(), std::move(settings), std::move(options));
    fakes_->core = core_;
    register_managed_core(core_);
  }

  void bind(const Settings& settings) {
    app_->handle()->set_hotkey_handler(global_shortcut_handler());
    bind_startup_hotkeys(*app_->handle(), settings);
  }

  void press(const std::string& keys) {
    ASSERT_TRUE(rig_.run_tool("xdotool", {"key", "--clearmodifiers", keys}));
  }

  std::string phase() const { return status_json(*core_).at("phase").get<std::string>(); }
  bool widget_visible() {
    auto visible = app_->handle()->window_visible("widget");
    return visible && *visible;
  }
  long starts() const {
    const auto log = recorder_.log();
    return std::count(log.begin(), log.end(), "start");
  }
  // A whole dictation has gone by: the entry is done, the phase is idle again and the outcome is
  // kept (the phase goes idle a moment before the outcome is stored).
  bool dictation_done() const {
    const auto entries = load_history();
    return phase() == "idle" && !entries.empty() && entries.back().status == HistoryStatus::done &&
           !status_json(*core_).at("last").is_null();
  }

  testkit::X11Rig rig_;
  testkit::IsolatedUserDirs dirs_;
  testkit::TempDir runtime_dir_;
  testkit::ScopedEnv env_;
  std::shared_ptr<Fakes> fakes_ = seams().fakes;
  FakeRecorder& recorder_ = seams().recorder;
  std::unique_ptr<QtApp> app_;
  CoreHandle core_;
};

// ---- hotkeys --------------------------------------------------------------------------------

TEST_F(Shell, TheDictationHotkeyStartsAndStopsADictationAndAHeldKeyTogglesOnce) {
  start({}, false);
  EXPECT_EQ(status_texts(), std::nullopt);
  bind(Settings{});
  EXPECT_EQ(status_texts(), (Texts{"registered (Control+Space)", "off"}));
  EXPECT_EQ(status_json(*core_).at("hotkey"),
            json({{"note", "registered (Control+Space)"}, {"state", "registered"}}));

  press("ctrl+space");
  ASSERT_TRUE(pump_until([&] { return phase() == "recording"; })) << phase();
  press("ctrl+space");
  ASSERT_TRUE(pump_until([&] { return dictation_done(); })) << phase();
  EXPECT_EQ(status_json(*core_).at("last").at("phase"), "done");

  // Held for longer than the auto-repeat delay: one press, one toggle; the release does nothing.
  ASSERT_TRUE(rig_.run_tool("xdotool", {"keydown", "--clearmodifiers", "ctrl+space"}));
  pump_for(1500ms);
  ASSERT_TRUE(rig_.run_tool("xdotool", {"keyup", "ctrl+space"}));
  pump_for(700ms);
  EXPECT_EQ(phase(), "recording");
  EXPECT_EQ(starts(), 2);
  EXPECT_THAT(recorder_.log(), ElementsAre("start", "stop", "start"));
}

TEST_F(Shell, ACombinationAnotherClientHoldsIsReportedAndTheWidgetHotkeyStillWorks) {
  std::atomic<int> theirs{0};
  auto other = platform::X11HotkeyGrabber::open(
      [&](const std::string&, bool pressed) { theirs += pressed ? 1 : 0; });
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->grab("Control+Space"));

  Settings settings;
  settings.widgetShortcut = "  <Alt>w ";
  start(settings);
  CapturedStderr err;
  bind(settings);
  const auto status = hotkey_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dictation,
            "failed (Control+Space): Control+Space is already taken by another application");
  EXPECT_EQ(status->widget, "registered (Alt+W)");
  const std::string lines = err.take();
  EXPECT_THAT(lines, HasSubstr("[quillet] hotkey Control+Space: Control+Space is already taken "
                               "by another application\n"));
  EXPECT_THAT(lines, HasSubstr("[quillet] widget hotkey bound: Alt+W\n"));
  EXPECT_EQ(status_json(*core_).at("hotkey").at("state"), "failed");

  // The widget hotkey shows and hides the widget; the taken one goes to its holder.
  EXPECT_FALSE(widget_visible());
  press("alt+w");
  ASSERT_TRUE(pump_until([&] { return widget_visible(); }));
  press("alt+w");
  ASSERT_TRUE(pump_until([&] { return !widget_visible(); }));
  press("ctrl+space");
  ASSERT_TRUE(pump_until([&] { return theirs.load() == 1; }));
  pump_for(300ms);
  EXPECT_EQ(phase(), "idle");
  EXPECT_EQ(starts(), 0);
}

TEST_F(Shell, ASandboxedRunBindsNoHotkey) {
  env_.set("QUILLET_SKIP_HOTKEY", "1");
  start({}, false);
  CapturedStderr err;
  bind(Settings{});
  EXPECT_EQ(err.take(), "[quillet] QUILLET_SKIP_HOTKEY=1 — no hotkeys, no gsettings writes\n");
  EXPECT_EQ(status_texts(),
            (Texts{"off (sandboxed run: QUILLET_SKIP_HOTKEY=1)", "off (sandboxed run)"}));
  press("ctrl+space");
  pump_for(700ms);
  EXPECT_EQ(phase(), "idle");
  EXPECT_EQ(starts(), 0);
}

// ---- the tray -------------------------------------------------------------------------------

class TrayShell : public Shell {
 protected:
  TrayShell()
      : tray_host_(std::make_unique<testkit::BackgroundProgram>(
            "trayer", std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype",
                                               "request", "--height", "32"})) {}

  QSystemTrayIcon* icon() const { return app_->core().tray()->icon(); }
  platform::qt::TrayMenu& menu() const { return *app_->core().tray()->menu(); }

  std::unique_ptr<testkit::BackgroundProgram> tray_host_;
};

TEST_F(TrayShell, TheIconCarriesTheFiveItemMenuAndEachItemDoesWhatItSays) {
  start();
  ASSERT_TRUE(pump_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  EXPECT_EQ(tray_status(), std::nullopt);
  ASSERT_TRUE(build_tray(*app_));
  EXPECT_EQ(tray_status(), "created (a desktop with no tray host still shows nothing)");
  ASSERT_NE(app_->core().tray(), nullptr);
  EXPECT_EQ(icon()->toolTip().toStdString(), "Quillet");
  EXPECT_FALSE(icon()->icon().isNull());
  EXPECT_EQ(icon()->contextMenu(), menu().menu());
  std::vector<std::string> shown;
  for (const QAction* action : menu().menu()->actions()) {
    EXPECT_TRUE(action->isEnabled());
    EXPECT_TRUE(action->shortcut().isEmpty());
    shown.push_back(action->objectName().toStdString() + "=" + action->text().toStdString());
  }
  EXPECT_THAT(shown, ElementsAre("widget=Show / hide widget", "dictate=Start / stop dictation",
                                 "history=History", "settings=Settings", "quit=Quit"));

  menu().trigger("widget");
  EXPECT_TRUE(pump_until([&] { return widget_visible(); }));
  menu().trigger("widget");
  EXPECT_TRUE(pump_until([&] { return !widget_visible(); }));

  menu().trigger("dictate");
  ASSERT_TRUE(pump_until([&] { return phase() == "recording"; }));
  menu().trigger("dictate");
  ASSERT_TRUE(pump_until([&] { return dictation_done(); }));

  // A window that has gone is built again and shown.
  app_->core().destroy_window("history");
  pump_for(200ms);
  menu().trigger("history");
  auto* history = app_->core().window("history");
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(pump_until([&] { return history->isVisible(); }));
  menu().trigger("settings");
  EXPECT_TRUE(pump_until([&] { return app_->core().window("settings")->isVisible(); }));

  // Quit, while a dictation records: the event loop ends with 0.
  menu().trigger("dictate");
  ASSERT_TRUE(pump_until([&] { return phase() == "recording"; }));
  EXPECT_EQ(app_->core().exit_requested(), std::nullopt);
  menu().trigger("quit");
  ASSERT_TRUE(pump_until([&] { return app_->core().exit_requested().has_value(); }));
  EXPECT_EQ(app_->core().exit_requested(), 0);
  EXPECT_EQ(app_->exec(), 0);
}

TEST_F(TrayShell, ALeftClickOnTheIconTogglesTheWidgetAndARightClickOpensTheMenu) {
  start();
  ASSERT_TRUE(pump_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  ASSERT_TRUE(build_tray(*app_));
  ASSERT_TRUE(pump_until([&] { return icon()->geometry().width() > 0; }));
  // The tray host maps the embedded icon a moment after the icon knows its place.
  pump_for(1000ms);
  const QRect where = icon()->geometry();
  const auto click = [&](const std::vector<std::string>& what) {
    std::vector<std::string> args{"mousemove", std::to_string(where.center().x()),
                                  std::to_string(where.center().y())};
    args.insert(args.end(), what.begin(), what.end());
    ASSERT_TRUE(rig_.run_tool("xdotool", args));
  };

  // On the release, not on the press.
  click({"mousedown", "1"});
  pump_for(700ms);
  EXPECT_FALSE(widget_visible());
  click({"mouseup", "1"});
  EXPECT_TRUE(pump_until([&] { return widget_visible(); }));
  pump_for(500ms);  // apart from the next click: no double click
  click({"click", "1"});
  EXPECT_TRUE(pump_until([&] { return !widget_visible(); }));
  pump_for(500ms);

  // The right button opens the menu and leaves the widget alone.
  click({"click", "3"});
  EXPECT_TRUE(pump_until([&] { return menu().menu()->isVisible(); }));
  EXPECT_FALSE(widget_visible());
  menu().menu()->hide();
  pump_for(500ms);

  // A double click is one click and a double-click event: one toggle.
  click({"click", "--repeat", "2", "--delay", "80", "1"});
  pump_for(1000ms);
  EXPECT_TRUE(widget_visible());
}

TEST_F(TrayShell, WithoutADefaultWindowIconNoIconIsBuiltAndTheAppRunsOn) {
  start({}, true, false);
  CapturedStderr err;
  ASSERT_TRUE(build_tray(*app_));
  EXPECT_EQ(err.take(), "[quillet] no default window icon, so no tray icon was built\n");
  EXPECT_EQ(tray_status(), "not built (the app has no default window icon)");
  EXPECT_EQ(app_->core().tray(), nullptr);
  bind(Settings{});
  press("ctrl+space");
  EXPECT_TRUE(pump_until([&] { return phase() == "recording"; }));
}

// ---- a second launch ------------------------------------------------------------------------

TEST_F(Shell, ASecondLaunchShowsTheHiddenWidgetAndClearsWidgetHidden) {
  Settings settings;
  settings.widgetHidden = true;
  start(settings);
  auto claimed = app_->claim_single_instance(second_launch_handler());
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(*claimed);
  EXPECT_FALSE(widget_visible());

  // The real executable launched again: it hands itself over and ends.
  testkit::BackgroundProgram second(QUILLET_SHELL_DEMO, {"--toggle", "--show"}, {}, "/dev/null",
                                    rig_.dir() / "second.log");
  ASSERT_TRUE(pump_until([&] { return !second.running(); }, 60s));
  EXPECT_EQ(second.stop(), 0);
  EXPECT_TRUE(pump_until([&] { return widget_visible(); }));
  EXPECT_FALSE(core_->settings().widgetHidden);
  EXPECT_FALSE(load_settings().widgetHidden);
  // Nothing else: no dictation, no other window.
  EXPECT_EQ(phase(), "idle");
  EXPECT_FALSE(app_->core().window("settings")->isVisible());
  EXPECT_FALSE(app_->core().window("history")->isVisible());
}

}  // namespace
}  // namespace quillet::coretest
