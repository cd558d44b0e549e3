// The start-up binding of both hotkeys with its status texts and log lines, and the handler that
// tells a widget press from a dictation press by the live settings.

#include "shortcut/hotkeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/managed_core.h"
#include "core_rig.h"
#include "shortcut/hotkey_status.h"
#include "x11_rig.h"

namespace quillet::coretest {
namespace {

using ::testing::ElementsAreArray;

using Texts = std::pair<std::string, std::string>;
// The hotkey status pair, comparable.
std::optional<Texts> status_texts() {
  // The optional's own comparison covers both outcomes in one check: equal texts pass, and a
  // status that was not stored yet differs from every expected pair.
  const auto status = hotkey_status();
  if (!status) {
    return std::nullopt;
  }
  return Texts{status->dictation, status->widget};
}

// Each case runs bind_startup_hotkeys with a fresh bridge and fresh settings, then compares what
// was registered, stored and logged. The stored status belongs to the process, so a case replaces
// the pair left by the case before it.
TEST(BindStartupHotkeys, RegistersBothAndSaysHowEachWent) {
  // Before any binding there is no status: seen in a process of its own, since other tests of
  // this one may have bound already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program afresh for this statement, and the child exits
  // with 0 only if it finds no status. It has to stand before the loop below, which binds in this
  // process.
  EXPECT_EXIT(std::exit(status_texts() ? 1 : 0), ::testing::ExitedWithCode(0), "");
  const std::string taken = "Control+Space is already taken by another application";
  struct Case {
    std::string name;
    std::optional<std::string> skip;  // QUILLET_SKIP_HOTKEY
    std::string shortcut;
    std::string widget;
    // Keyed by the accelerator as it reaches the bridge, so "Control+Space" and not the setting's
    // "<Control>space". The value is the reason given for the refusal.
    std::map<std::string, std::string> refused;
    // The accelerators the bridge accepted, in the order they were asked for: dictation first,
    // then the widget's. Refused ones do not appear.
    std::vector<std::string> registered;
    Texts status;
    std::string log;
  };
  // Only the exact value "1" skips the binding, so "01", " 1" and "true" bind as usual. For the
  // trimming, " \t<ctrl><Shift>k  " becomes "ctrl+Shift+K", while "<Control>space " keeps its
  // blank and is registered as "Control+Space ". One hotkey being refused must not stop the other
  // from being tried.
  const std::vector<Case> cases{
      {"the defaults",
       std::nullopt,
       "<Control>space",
       "",
       {},
       {"Control+Space"},
       {"registered (Control+Space)", "off"},
       "[quillet] global hotkey bound: Control+Space\n"},
      {"a sandboxed run",
       "1",
       "<Control>space",
       "<Alt>w",
       {},
       {},
       {"off (sandboxed run: QUILLET_SKIP_HOTKEY=1)", "off (sandboxed run)"},
       "[quillet] QUILLET_SKIP_HOTKEY=1 — no hotkeys, no gsettings writes\n"},
      {"\"true\" is no sandbox",
       "true",
       "<Control>space",
       "",
       {},
       {"Control+Space"},
       {"registered (Control+Space)", "off"},
       "[quillet] global hotkey bound: Control+Space\n"},
      {"\"01\" is no sandbox",
       "01",
       "<Control>space",
       "",
       {},
       {"Control+Space"},
       {"registered (Control+Space)", "off"},
       "[quillet] global hotkey bound: Control+Space\n"},
      {"\" 1\" is no sandbox",
       " 1",
       "<Control>space",
       "",
       {},
       {"Control+Space"},
       {"registered (Control+Space)", "off"},
       "[quillet] global hotkey bound: Control+Space\n"},
      {"the widget shortcut is trimmed, the dictation one is not",
       std::nullopt,
       "<Control>space ",
       " \t<ctrl><Shift>k  ",
       {},
       {"Control+Space ", "ctrl+Shift+K"},
       {"registered (Control+Space )", "registered (ctrl+Shift+K)"},
       "[quillet] global hotkey bound: Control+Space \n"
       "[quillet] widget hotkey bound: ctrl+Shift+K\n"},
      {"a widget shortcut of blanks is off",
       std::nullopt,
       "<Control>space",
       "   ",
       {},
       {"Control+Space"},
       {"registered (Control+Space)", "off"},
       "[quillet] global hotkey bound: Control+Space\n"},
      {"a refused dictation hotkey leaves the widget one working",
       std::nullopt,
       "<Control>space",
       "<Alt>w",
       {{"Control+Space", taken}},
       {"Alt+W"},
       {"failed (Control+Space): " + taken, "registered (Alt+W)"},
       "[quillet] hotkey Control+Space: " + taken + "\n[quillet] widget hotkey bound: Alt+W\n"},
      {"a refused widget hotkey",
       std::nullopt,
       "<Control>space",
       "<Alt>w",
       {{"Alt+W", "no such thing"}},
       {"Control+Space"},
       {"registered (Control+Space)", "failed (Alt+W): no such thing"},
       "[quillet] global hotkey bound: Control+Space\n"
       "[quillet] widget hotkey Alt+W: no such thing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env("QUILLET_SKIP_HOTKEY", c.skip);
    testkit::RecordingAppBridge app;
    app.refused_hotkeys = c.refused;
    Settings settings;
    settings.shortcut = c.shortcut;
    settings.widgetShortcut = c.widget;
    // Capturing starts just before the call, so the comparison covers the complete output of the
    // binding, line ends included.
    CapturedStderr err;
    bind_startup_hotkeys(app, settings);
    EXPECT_EQ(err.take(), c.log);
    EXPECT_THAT(app.hotkeys(), ElementsAreArray(c.registered));
    EXPECT_EQ(status_texts(), c.status);
  }
}

// The Core the app's managed state holds: one per process, kept to the end (the slot keeps it,
// and with it the recorder it talks to).
CoreRig& managed_rig() {
  // The initialiser runs on the first call only, so the core is registered once however many tests
  // ask for it. Settings, phase and recorder log therefore carry over between tests, and a test
  // has to write the settings it relies on.
  static CoreRig* rig = [] {
    auto* r = new CoreRig();
    r->bridge->add_window("widget");
    register_managed_core(r->core);
    return r;
  }();
  return *rig;
}

// The cases form one sequence and cannot be reordered freely: recorder_calls and shown carry the
// expected state from one to the next. A press is compared with the widget shortcut in the
// settings, and whatever does not match it goes to dictation.
TEST(GlobalShortcut, APressIsTheWidgetsOnlyWhenItIsTheWidgetsOwnCombination) {
  CoreRig& rig = managed_rig();
  // An answer without a value counts as hidden, so the comparison with shown needs no case of its
  // own.
  const auto widget_shown = [&] {
    auto visible = rig.bridge->window_visible("widget");
    return visible && *visible;
  };
  // The expected length of the recorder's log. It starts at 0, which holds only while no earlier
  // test in this process has made the shared recorder do anything.
  std::size_t recorder_calls = 0;
  bool shown = false;
  struct Case {
    std::string name;
    std::string widget_shortcut;
    std::string pressed;
    bool is_press;
    std::string expected;  // "widget", "dictation" or "nothing"
  };
  // Traced through: the first release adds two control presses (2 calls), the next two cases start
  // and stop (3 and 4), the two widget presses show and hide the window, the widget release adds
  // two more (6), and the last three cases end at 9 calls with a recording running.
  const std::vector<Case> cases{
      {"a release does nothing", "", "Control+Space", false, "nothing"},
      {"the dictation hotkey starts", "", "Control+Space", true, "dictation"},
      {"and stops", "", "Control+Space", true, "dictation"},
      {"the widget hotkey, written with blanks", "  <Alt>w ", "Alt+W", true, "widget"},
      {"the widget hotkey again", "<Alt>w", "Alt+W", true, "widget"},
      {"the widget hotkey's release", "<Alt>w", "Alt+W", false, "nothing"},
      {"the dictation hotkey beside a widget hotkey", "<Alt>w", "Control+Space", true, "dictation"},
      {"the same combination, spelled differently, is dictation's", "<ctrl>space", "Control+Space",
       true, "dictation"},
      {"a widget accelerator that does not parse matches nothing", "<Alt>nosuchkey",
       "Alt+Nosuchkey", true, "dictation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shortcut changes without any new binding, so the handler must read the settings at each
    // press and not remember the value from start-up.
    rig.core->write_settings([&](Settings& s) { s.widgetShortcut = c.widget_shortcut; });
    on_global_shortcut(c.pressed, c.is_press);
    if (c.expected == "dictation") {
      ++recorder_calls;
      // The dictation toggle runs on its own after the handler returns, hence the wait. It asks
      // for the phase as well as the log, because the next press starts or stops depending on the
      // phase it finds.
      ASSERT_TRUE(testkit::wait_until(
          [&] {
            // Calls alternate between start and stop: after call 3 a recording runs, after call 4
            // the core is idle again.
            const bool recording = recorder_calls % 2 == 1;
            return rig.recorder.log().size() == recorder_calls &&
                   rig.core->phase() == (recording ? Phase::recording : Phase::idle);
          },
          PATIENCE));
    } else if (c.expected == "widget") {
      // There is no wait here, so the window must already have changed by the time
      // on_global_shortcut returns.
      shown = !shown;
    } else {
      // A stray toggle would be spawned before those of the dictation hotkey pressed twice now:
      // once both have reached the recorder, it would have too.
      for (int i = 0; i < 2; ++i) {
        // Two presses, a start and a stop, bring the phase back to where it was, so the odd and
        // even counting of the later cases stays valid.
        on_global_shortcut("Control+Space", true);
        ++recorder_calls;
        ASSERT_TRUE(testkit::wait_until(
            [&] {
              // With >= an extra entry in the log does not in itself keep the wait from ending;
              // the exact count is compared after the loop.
              return rig.recorder.log().size() >= recorder_calls &&
                     rig.core->phase() ==
                         (recorder_calls % 2 == 1 ? Phase::recording : Phase::idle);
            },
            PATIENCE));
      }
    }
    // Both are compared after every case, so a press that reaches the wrong side shows up too. A
    // stray call that arrives only later breaks the exact count of a following case.
    EXPECT_EQ(rig.recorder.log().size(), recorder_calls);
    EXPECT_EQ(widget_shown(), shown);
  }
}

// The reports act on one stored pair in sequence: each expected status contains the text an
// earlier report left for the other hotkey.
TEST(HotkeyReports, EachChangesOnlyItsOwnTextOfThePairAndIsLogged) {
  CoreRig& rig = managed_rig();
  // These settings decide which hotkey a report belongs to. The blank before <Alt>w shows that the
  // widget shortcut is trimmed for this comparison as well.
  rig.core->write_settings([](Settings& s) {
    s.shortcut = "<Control>space";
    s.widgetShortcut = " <Alt>w";
  });
  // Both texts start from a known state, whatever earlier tests stored, so a report that touches
  // the wrong one is noticed.
  store_shortcut_state("registered (Control+Space)", "registered (Alt+W)");
  using Kind = platform::HotkeyReport::Kind;
  const std::string lost = "lost the connection to the X display \":7\"";
  const std::string taken = "Alt+W is already taken by another application";
  const std::string asking = "the desktop is asking you to confirm it";
  struct Case {
    platform::HotkeyReport report;
    Texts status;
    std::string log;
  };
  // Lost and failed both read "failed (...)" with the message, waiting has a wording of its own,
  // and registered_again drops the message. After the first two reports both texts say failed; the
  // third repairs only dictation's, and the widget's keeps its failure until its own
  // registered_again.
  const std::vector<Case> cases{
      {{"Control+Space", Kind::lost, lost},
       {"failed (Control+Space): " + lost, "registered (Alt+W)"},
       "[quillet] hotkey Control+Space: " + lost + "\n"},
      {{"Alt+W", Kind::lost, lost},
       {"failed (Control+Space): " + lost, "failed (Alt+W): " + lost},
       "[quillet] widget hotkey Alt+W: " + lost + "\n"},
      {{"Control+Space", Kind::registered_again, ""},
       {"registered (Control+Space)", "failed (Alt+W): " + lost},
       "[quillet] global hotkey bound: Control+Space\n"},
      {{"Alt+W", Kind::failed, taken},
       {"registered (Control+Space)", "failed (Alt+W): " + taken},
       "[quillet] widget hotkey Alt+W: " + taken + "\n"},
      {{"Alt+W", Kind::registered_again, ""},
       {"registered (Control+Space)", "registered (Alt+W)"},
       "[quillet] widget hotkey bound: Alt+W\n"},
      {{"Control+Space", Kind::waiting, asking},
       {"waiting (Control+Space): " + asking, "registered (Alt+W)"},
       "[quillet] hotkey Control+Space: " + asking + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.accelerator + ": " + c.log);
    CapturedStderr err;
    on_hotkey_report(c.report);
    EXPECT_EQ(err.take(), c.log);
    EXPECT_EQ(status_texts(), c.status);
  }
}

}  // namespace
}  // namespace quillet::coretest
