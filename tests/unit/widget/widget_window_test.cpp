// The windows and the widget over a recording app bridge with a real Core and real settings
// files: bringing windows forward and rebuilding lost ones, the close handling, showing, hiding
// and toggling the widget, the widget's settings writers, and expanding and collapsing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "recording_app_bridge.h"
#include "runtime/channel.h"
#include "testkit.h"
#include "widget/widget_expand.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::PhysicalPoint;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The tail of the message printed when a lost window is being rebuilt. It is enough to show that a
// rebuild was attempted without repeating the whole line.
constexpr char GONE_LINE[] = "— rebuilding it";

// Members are built in the order they are declared, so `core` starts empty and is filled in the
// constructor's body, once `dirs_` exists. Moving that work into an initializer for `core` would
// create it before the directories that hold its settings file.
class WidgetRig {
 public:
  // The windows start out hidden, so a test that expands the widget must first make it visible;
  // otherwise widget_expand answers that it is hidden. The default monitor has scale 1, which
  // makes logical and physical numbers equal until a test changes the scale.
  explicit WidgetRig(Settings settings = Settings{}) {
    app->monitor = {{0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1.0};
    for (const char* label : {"widget", "settings", "history"}) {
      app->add_window(label);
    }
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    receiver_.emplace(std::move(receiver));
    core = make_core(app, std::move(sender), std::move(settings));
  }

  fs::path settings_dir() const { return dirs_.roaming() / "quillet"; }
  // Every later save fails: its temporary file cannot be written.
  void break_saves() const { fs::create_directories(settings_dir() / "settings.json.tmp"); }
  // Gives nothing both when no file was ever written and when the file cannot be parsed. Building
  // a rig writes no file, so an empty result right after an action shows that nothing was saved.
  std::optional<Settings> saved() const {
    std::error_code ec;
    if (!fs::exists(settings_dir() / "settings.json", ec)) {
      return std::nullopt;
    }
    auto s = deserialize_settings(testkit::read_file(settings_dir() / "settings.json"));
    return s ? std::optional(*s) : std::nullopt;
  }
  bool called(const std::string& call) const {
    // The calls are taken into a local once, because both iterators must come from the same
    // vector. The comparison is on the whole text, arguments included.
    const auto calls = app->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::vector<testkit::RecordingAppBridge::Emitted> resets() const {
    std::vector<testkit::RecordingAppBridge::Emitted> out;
    for (const auto& e : app->emitted()) {
      if (e.event == "ql-widget-reset") {
        out.push_back(e);
      }
    }
    return out;
  }
  // Opens the ring on an orb at `orb` (scale 1): the window then sits at orb - (24, 24).
  void open_ring(PhysicalPoint orb) {
    // The orb has to be placed before expanding, since widget_expand works out the ring from the
    // window's current position. The calls are cleared at the end so that a test sees just what
    // its own step did.
    app->place("widget", orb);
    app->set_visible("widget", true);
    // A failed ASSERT returns from this helper alone, not from the test that called it, and it
    // needs a function returning void.
    ASSERT_TRUE(widget_expand(*core, std::string("ring")));
    app->clear_calls();
  }

  // Shared with the core, which acts on the windows through this same bridge; tests set failures
  // and read the recorded calls here.
  std::shared_ptr<testkit::RecordingAppBridge> app =
      std::make_shared<testkit::RecordingAppBridge>();
  CoreHandle core;

 private:
  testkit::IsolatedUserDirs dirs_;
  // Keeps the receiving end of the recorder channel in existence as long as the rig; no test reads
  // from it. It is optional because the channel is made in the constructor's body.
  std::optional<runtime::Receiver<RecorderCommand>> receiver_;
};

// ---- windows ------------------------------------------------------------------------------

TEST(Windows, AnExistingWindowIsBroughtForwardAndOnlyTheWidgetKeepsOffTheFocus) {
  WidgetRig rig;
  // The result has two layers: an error text when the window could not be brought up, and
  // otherwise a bool that is true when it had to be rebuilt and false when it was already there.
  auto settings = ensure_window(*rig.app, "settings", rig.core.get());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(*settings);
  EXPECT_EQ(rig.app->calls(),
            (std::vector<std::string>{"unminimize settings", "show settings", "focus settings"}));

  rig.app->clear_calls();
  auto widget = ensure_window(*rig.app, "widget", rig.core.get());
  ASSERT_TRUE(widget);
  EXPECT_FALSE(*widget);
  EXPECT_EQ(rig.app->calls(), (std::vector<std::string>{"unminimize widget", "show widget"}));
}

// Showing is the step that decides: its failure ends the call before the focus is asked for, while
// a failed unminimize is passed over. An unknown label is refused before anything is printed or
// called, and a failed rebuild leaves no event handler behind.
TEST(Windows, FailuresCarryTheLabelAndTheFrameworksText) {
  WidgetRig rig;
  rig.app->failing["show settings"] = "the window refused";
  rig.app->failing["unminimize settings"] = "ignored";
  auto shown = ensure_window(*rig.app, "settings", rig.core.get());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show settings: the window refused");
  EXPECT_FALSE(rig.called("focus settings"));

  CaptureStderr();
  rig.app->clear_calls();
  auto unknown = ensure_window(*rig.app, "main", rig.core.get());
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown window: main");
  EXPECT_TRUE(rig.app->calls().empty());

  rig.app->remove_window("history");
  rig.app->failing["create history"] = "no page";
  CaptureStderr();
  auto rebuilt = ensure_window(*rig.app, "history", rig.core.get());
  EXPECT_NE(GetCapturedStderr().find(GONE_LINE), std::string::npos);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error(), "rebuild history: no page");
  EXPECT_FALSE(rig.app->has_event_handler("history"));
}

TEST(Windows, ALostWindowIsRebuiltShownWithItsCloseHandlingAndFocus) {
  WidgetRig rig;
  rig.app->remove_window("history");
  CaptureStderr();
  auto rebuilt = ensure_window(*rig.app, "history", rig.core.get());
  EXPECT_EQ(GetCapturedStderr(), "[quillet] window 'history' was gone — rebuilding it\n");
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  // There is no separate show call: creating the window already makes it visible, as the last
  // check confirms. The close handling must be put on the new window as well, or its close button
  // would no longer just hide it.
  EXPECT_EQ(rig.app->calls(), (std::vector<std::string>{"create history", "focus history"}));
  EXPECT_TRUE(rig.app->has_event_handler("history"));
  EXPECT_TRUE(*rig.app->window_visible("history"));
}

TEST(Windows, ALostWidgetComesBackCollapsedAtItsPlaceWithoutTheFocus) {
  Settings s;
  s.widgetCorner = WidgetCorner::top_left;
  s.widgetMargin = 10;
  WidgetRig rig(s);
  // Stands for an expansion left over from the window that is about to vanish. The rebuilt window
  // has the collapsed size, so keeping this record would make later steps subtract an offset that
  // no longer applies.
  rig.core->set_widget_expansion(WidgetExpansion{24, 24, WidgetSurface::preview, true, true});
  rig.app->remove_window("widget");
  CaptureStderr();
  auto rebuilt = ensure_window(*rig.app, "widget", rig.core.get());
  // The text is dropped here; the call is needed to end the capture and give stderr back.
  GetCapturedStderr();
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(*rebuilt);
  // Neither a show nor a focus call appears. The place comes from the top-left corner with margin
  // 10, and mouse input is switched back on in case the lost window let it through.
  EXPECT_EQ(rig.app->calls(), (std::vector<std::string>{"create widget", "ignore_cursor widget off",
                                                        "size widget 64x64", "move widget 10,10"}));
  EXPECT_EQ(rig.core->widget_expansion(), std::nullopt);
  EXPECT_TRUE(rig.app->has_event_handler("widget"));
}

TEST(Windows, TheCloseButtonOnlyHidesAndTheWindowStays) {
  WidgetRig rig;
  rig.app->set_visible("settings", true);
  // The handler has to be installed by hand, because the rig adds its windows without one. The
  // close request then ends in a hide and the window goes on existing.
  install_hide_on_close(*rig.app, "settings");
  rig.app->request_close("settings");
  EXPECT_TRUE(rig.app->window_exists("settings"));
  EXPECT_FALSE(*rig.app->window_visible("settings"));
  EXPECT_TRUE(rig.called("hide settings"));

  // A failing hide still keeps the window.
  rig.app->set_visible("settings", true);
  rig.app->failing["hide settings"] = "refused";
  // The failure stays inside the handler: it must cancel the close whether or not the hide worked,
  // or the window would be lost.
  rig.app->request_close("settings");
  EXPECT_TRUE(rig.app->window_exists("settings"));

  // The open commands answer with ensure_window's text.
  EXPECT_TRUE(open_settings(*rig.app));
  rig.app->failing["show history"] = "refused";
  auto opened = open_history(*rig.app);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "show history: refused");
}

// ---- showing, hiding, toggling --------------------------------------------------------------

TEST(WidgetVisibility, ToggleHidesAVisibleWidgetAndShowsItAgain) {
  WidgetRig rig;
  rig.app->set_visible("widget", true);
  // The exact text can be compared because nlohmann::json keeps object keys in alphabetical order,
  // whatever order they were set in.
  EXPECT_EQ(widget_toggle_visibility(*rig.core).dump(), R"({"ok":true,"visible":false})");
  EXPECT_TRUE(rig.called("ignore_cursor widget off"));
  EXPECT_FALSE(*rig.app->window_visible("widget"));
  const auto resets = rig.resets();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].target, "widget");
  EXPECT_TRUE(resets[0].payload.is_null());
  EXPECT_TRUE(rig.core->settings().widgetHidden);
  EXPECT_TRUE(rig.saved()->widgetHidden);

  rig.app->clear_calls();
  EXPECT_EQ(widget_toggle_visibility(*rig.core).dump(),
            R"({"ok":true,"rebuilt":false,"visible":true})");
  // Showing a collapsed widget also puts it back in its place: 1920 - 64 - 24 = 1832 and 1032 - 64
  // - 24 = 944, from the default corner and margin.
  EXPECT_TRUE(rig.called("move widget 1832,944"));
  EXPECT_TRUE(*rig.app->window_visible("widget"));
  EXPECT_FALSE(rig.core->settings().widgetHidden);
  EXPECT_FALSE(rig.saved()->widgetHidden);
}

// The flag passed to show_widget separates a show made for the program's own reasons from one the
// user asked for. A quiet one makes the window visible but leaves widgetHidden set, so the setting
// and the window may disagree on purpose.
TEST(WidgetVisibility, QuietShowsLeaveTheUsersHideInPlace) {
  Settings s;
  s.widgetHidden = true;
  WidgetRig rig(s);
  EXPECT_EQ(show_widget(*rig.core, true).dump(), R"({"ok":true,"rebuilt":false,"visible":true})");
  EXPECT_TRUE(rig.core->settings().widgetHidden);
  EXPECT_EQ(rig.saved(), std::nullopt) << "nothing to save";

  // Not quiet, and even when the widget cannot be shown, the user's wish is recorded.
  rig.app->failing["show widget"] = "refused";
  // The answer reports the failed show, yet widgetHidden is cleared and saved: storing the wish
  // does not depend on the window's cooperation.
  EXPECT_EQ(show_widget(*rig.core, false).dump(), R"({"error":"show widget: refused","ok":false})");
  EXPECT_FALSE(rig.core->settings().widgetHidden);
  EXPECT_FALSE(rig.saved()->widgetHidden);
}

// An expanded window's top-left is not the orb's, so moving it to the collapsed position would
// shift the surface away from its orb. The search from position 0 with rfind is a test for calls
// that begin with "move".
TEST(WidgetVisibility, ShowingAnExpandedWidgetLeavesItWhereItIs) {
  WidgetRig rig;
  rig.open_ring({1000, 500});
  EXPECT_EQ(show_widget(*rig.core, false)["ok"], true);
  for (const auto& call : rig.app->calls()) {
    EXPECT_EQ(call.rfind("move", 0), std::string::npos) << call;
  }
  EXPECT_TRUE(rig.core->widget_expansion());
}

// Mouse input comes back first, since the preview lets it through, and the hide comes last, so the
// widget is already small and in place when it is next shown. The preview grew right and down from
// (24, 24), so its offset is zero and the move goes to the same point.
TEST(WidgetVisibility, HidingThePreviewCollapsesItFirst) {
  WidgetRig rig;
  rig.app->place("widget", {24, 24});
  rig.app->set_visible("widget", true);
  ASSERT_TRUE(widget_expand(*rig.core, std::string("preview")));
  rig.app->clear_calls();
  hide_widget(*rig.core);
  EXPECT_EQ(rig.app->calls(),
            (std::vector<std::string>{"ignore_cursor widget off", "size widget 64x64",
                                      "move widget 24,24", "hide widget"}));
  EXPECT_EQ(rig.core->widget_expansion(), std::nullopt);
  EXPECT_FALSE(rig.core->settings().widgetHidden) << "hide_widget alone writes nothing";
}

// Settings change in memory only after the file was written, so a failed save leaves both alike.
// The window is hidden regardless, and the error reaches the caller.
TEST(WidgetVisibility, AFailedSaveKeepsTheLiveSettingsAsTheFileHasThem) {
  WidgetRig rig;
  rig.app->set_visible("widget", true);
  rig.break_saves();
  const json hidden = widget_hide(*rig.core);
  EXPECT_EQ(hidden["ok"], false);
  EXPECT_FALSE(hidden.value("error", "").empty());
  EXPECT_FALSE(*rig.app->window_visible("widget")) << "hidden all the same";
  EXPECT_FALSE(rig.core->settings().widgetHidden);

  auto stored = set_widget_hidden(*rig.core, true);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), hidden["error"].get<std::string>());
  // The live value is still false after the failed attempts, so asking for false is no change and
  // succeeds without touching the broken file.
  EXPECT_TRUE(set_widget_hidden(*rig.core, false)) << "unchanged: nothing to save";

  EXPECT_FALSE(save_widget_position(*rig.core, 10, 20));
  EXPECT_EQ(rig.core->settings().widgetX, std::nullopt);

  Settings placed;
  placed.widgetX = 100;
  placed.widgetY = 200;
  WidgetRig saved_place(placed);
  saved_place.break_saves();
  // The save comes before the move: when it fails, the widget must stay where the kept settings
  // say it is.
  EXPECT_FALSE(reset_widget_position(*saved_place.core));
  EXPECT_EQ(saved_place.core->settings().widgetX, 100);
  EXPECT_TRUE(saved_place.app->calls().empty()) << "nothing moved";
}

// ---- the position writers -------------------------------------------------------------------

TEST(WidgetPosition, TheWindowsOwnPositionIsSavedAsTheCollapsedWidgets) {
  WidgetRig rig;
  rig.open_ring({1024, 524});  // the ring's window at (1000, 500), offset (24, 24)
  ASSERT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{1000, 500}));
  // The arguments 1 and 2 are deliberately wrong; the window's real position outranks them. The
  // stored offset is added to it, 1000 + 24 = 1024 and 500 + 24 = 524, so the orb's place is saved
  // and not the ring's corner.
  ASSERT_TRUE(save_widget_position(*rig.core, 1, 2));
  EXPECT_EQ(rig.core->settings().widgetX, 1024);
  EXPECT_EQ(rig.core->settings().widgetY, 524);
  EXPECT_EQ(rig.saved()->widgetX, 1024);
  EXPECT_TRUE(rig.app->calls().empty()) << "the window does not move";

  // Without a readable position the page's numbers are used.
  WidgetRig unreadable;
  unreadable.app->failing["position widget"] = "unreadable";
  ASSERT_TRUE(save_widget_position(*unreadable.core, 300, -40));
  EXPECT_EQ(unreadable.saved()->widgetX, 300);
  EXPECT_EQ(unreadable.saved()->widgetY, -40);
}

// Both coordinates are cleared, in memory and in the file, before the corner is worked out again,
// because a saved pair would otherwise take precedence over the corner.
TEST(WidgetPosition, ResetClearsThePositionAndReturnsToTheCorner) {
  Settings s;
  s.widgetX = 100;
  s.widgetY = 200;
  WidgetRig rig(s);
  ASSERT_TRUE(reset_widget_position(*rig.core));
  EXPECT_EQ(rig.core->settings().widgetX, std::nullopt);
  EXPECT_EQ(rig.saved()->widgetY, std::nullopt);
  EXPECT_EQ(rig.app->calls(), (std::vector<std::string>{"move widget 1832,944"}));
}

// ---- layout -------------------------------------------------------------------------------

TEST(WidgetLayout, ResizesEvenWithoutAMonitorAndAlwaysCollapses) {
  Settings pill;
  pill.widgetStyle = WidgetStyle::pill;
  WidgetRig rig(pill);
  // Sizes are recorded in logical units and moves in physical ones. At 1.5 the pill covers 510 by
  // 126 and the margin 36, so it goes to 1920 - 510 - 36 = 1374 and 1032 - 126 - 36 = 870, while
  // its size still reads 340x84.
  rig.app->scale = 1.5;
  rig.core->set_widget_expansion(WidgetExpansion{});
  apply_widget_layout(*rig.app, pill, rig.core.get());
  EXPECT_EQ(rig.app->calls(),
            (std::vector<std::string>{"ignore_cursor widget off", "size widget 340x84",
                                      "move widget 1374,870"}));
  EXPECT_EQ(rig.core->widget_expansion(), std::nullopt);

  rig.app->clear_calls();
  // Both the widget's monitor and the primary one must fail before no position can be found. The
  // resize still happens and the move is left out. The refused mouse setting is merely logged and
  // does not stop the layout.
  rig.app->failing["monitor widget"] = "none";
  rig.app->failing["primary"] = "none";
  rig.app->failing["ignore_cursor widget"] = "refused";
  CaptureStderr();
  apply_widget_layout(*rig.app, pill, rig.core.get());
  EXPECT_EQ(GetCapturedStderr(), "[quillet] set_ignore_cursor_events(false): refused\n");
  EXPECT_EQ(rig.app->calls(),
            (std::vector<std::string>{"ignore_cursor widget off", "size widget 340x84"}));

  rig.core->set_widget_expansion(WidgetExpansion{});
  // With no window there is nothing to resize, but the expansion record must go all the same, or
  // it would describe a window that does not exist.
  rig.app->remove_window("widget");
  rig.app->clear_calls();
  apply_widget_layout(*rig.app, pill, rig.core.get());
  EXPECT_TRUE(rig.app->calls().empty());
  EXPECT_EQ(rig.core->widget_expansion(), std::nullopt);
}

// ---- expansion ----------------------------------------------------------------------------

TEST(WidgetExpand, TheRingGrowsAroundTheOrbAndCollapsesBack) {
  WidgetRig rig;
  rig.app->place("widget", {1000, 500});
  rig.app->set_visible("widget", true);
  auto ring = widget_expand(*rig.core, std::nullopt);
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(ring->dump(),
            R"({"anchorBottom":true,"anchorRight":true,"expanded":true,"surface":"ring"})");
  EXPECT_EQ(rig.app->calls(),
            (std::vector<std::string>{"size widget 112x112", "move widget 976,476",
                                      "ignore_cursor widget off"}));
  // The offset is the orb's place inside the window, 1000 - 976 = 24 and 500 - 476 = 24.
  // Collapsing adds it to the window's position to find the orb again.
  EXPECT_EQ(rig.core->widget_expansion(),
            (WidgetExpansion{24, 24, WidgetSurface::ring, true, true}));

  // The same surface again changes nothing.
  rig.app->clear_calls();
  EXPECT_EQ(widget_expand(*rig.core, std::string("ring"))->dump(), ring->dump());
  EXPECT_TRUE(rig.app->calls().empty());

  // The pointer on the orb, then on its excluded right edge, then unreadable.
  const struct {
    std::optional<PhysicalPoint> pointer;
    json inside;
  } pointers[] = {
      {PhysicalPoint{1010, 510}, true}, {PhysicalPoint{1064, 510}, false}, {std::nullopt, nullptr}};
  for (const auto& p : pointers) {
    SCOPED_TRACE(p.inside.dump());
    // On the first pass the ring is still open and this changes nothing; on later passes it
    // reopens what the previous pass collapsed. The orb spans x from 1000 up to but not including
    // 1064, hence the false for a pointer at 1064, and an unreadable pointer gives null instead of
    // a guess.
    ASSERT_TRUE(widget_expand(*rig.core, std::string("ring")));
    rig.app->cursor = p.pointer;
    rig.app->clear_calls();
    auto collapsed = widget_collapse(*rig.core);
    ASSERT_TRUE(collapsed) << collapsed.error();
    EXPECT_EQ(*collapsed, (json{{"collapsed", true}, {"cursorInside", p.inside}}));
    EXPECT_EQ(rig.app->calls(),
              (std::vector<std::string>{"ignore_cursor widget off", "size widget 64x64",
                                        "move widget 1000,500"}));
  }

  rig.app->clear_calls();
  EXPECT_EQ(widget_collapse(*rig.core)->dump(),
            R"({"collapsed":false,"note":"already collapsed"})");
  // Even with nothing to collapse, mouse input is switched on again, so a widget left letting
  // clicks through can be recovered by this call.
  EXPECT_EQ(rig.app->calls(), (std::vector<std::string>{"ignore_cursor widget off"}));
}

TEST(WidgetExpand, SurfacesAtTheEdgesAndAtScale) {
  {
    SCOPED_TRACE("a ring flush with the right edge is clamped; collapsing puts the orb back");
    WidgetRig rig;
    rig.open_ring({1856, 500});
    EXPECT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{1808, 476}));
    // The ring was pushed left from 1832 to 1808, so the stored offset is 1856 - 1808 = 48 and not
    // the centred 24. With 24, collapsing would put the orb at 1832.
    EXPECT_EQ(rig.core->widget_expansion()->offset_x, 48);
    EXPECT_EQ(rig.core->widget_expansion()->offset_y, 24);
    ASSERT_TRUE(widget_collapse(*rig.core));
    EXPECT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{1856, 500}));
  }
  {
    SCOPED_TRACE("the panel at 1.25 from the bottom-right orb, switched to from the ring");
    WidgetRig rig;
    rig.app->scale = 1.25;
    rig.app->place("widget", {1810, 922});
    rig.app->set_visible("widget", true);
    ASSERT_TRUE(widget_expand(*rig.core, std::string("ring")));
    // Switching must start from the orb, not from the ring's window. At 1.25 the ring sits at
    // (1780, 892) with offset 30, which leads back to (1810, 922); from there the panel's left
    // edge is 1810 + 80 - 525 = 1365.
    auto panel = widget_expand(*rig.core, std::string("panel"));
    ASSERT_TRUE(panel) << panel.error();
    EXPECT_EQ((*panel)["surface"], "panel");
    EXPECT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{1365, 590}));
    EXPECT_EQ(rig.app->size_of("widget"), (std::pair<double, double>{420, 330}));
    EXPECT_EQ(rig.core->widget_expansion(),
              (WidgetExpansion{445, 332, WidgetSurface::panel, true, true}));
  }
  {
    SCOPED_TRACE("at 2 on a 1024 x 600 screen the panel is cut to its height: the orb stays on it");
    WidgetRig rig;
    rig.app->monitor = {{0, 0, 1024, 600}, {0, 0, 1024, 600}, 2.0};
    rig.app->scale = 2.0;
    rig.app->place("widget", {848, 424});
    rig.app->set_visible("widget", true);
    // At scale 2 the panel needs 840 by 660 pixels, but the work area has 600 rows, so the height
    // is cut to 600, or 300 logical. The right edges align at 848 + 128 - 840 = 136, and the top
    // would be 424 + 128 - 600 = -48, which is clamped to 0.
    ASSERT_TRUE(widget_expand(*rig.core, std::string("panel")));
    EXPECT_EQ(rig.app->size_of("widget"), (std::pair<double, double>{420, 300}));
    EXPECT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{136, 0}));
  }
  {
    SCOPED_TRACE("the preview lets the mouse through");
    WidgetRig rig;
    rig.app->place("widget", {24, 24});
    rig.app->set_visible("widget", true);
    EXPECT_EQ(widget_expand(*rig.core, std::string("preview"))->dump(),
              R"({"anchorBottom":false,"anchorRight":false,"expanded":true,"surface":"preview"})");
    EXPECT_EQ(rig.app->calls(),
              (std::vector<std::string>{"size widget 420x112", "move widget 24,24",
                                        "ignore_cursor widget on"}));
  }
}

// A surface the pill style does not open is a plain answer, not an error, but the surface's word
// is checked earlier, so "halo" fails even there.
TEST(WidgetExpand, RefusalsAndPlainAnswers) {
  Settings pill;
  pill.widgetStyle = WidgetStyle::pill;
  WidgetRig pill_rig(pill);
  for (const char* surface : {"ring", "preview", "panel"}) {
    EXPECT_EQ(widget_expand(*pill_rig.core, std::string(surface))->dump(), R"({"expanded":false})");
  }
  auto bad = widget_expand(*pill_rig.core, std::string("halo"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown widget surface: halo");

  WidgetRig rig;
  EXPECT_EQ(widget_expand(*rig.core, std::nullopt)->dump(),
            R"({"expanded":false,"note":"the widget is hidden"})");
  rig.app->failing["visible widget"] = "unknown";  // counts as visible
  rig.app->failing["scale widget"] = "the scale factor is unknown";
  // Failures are added and never removed here, so each new error shows which reading comes first:
  // the monitor before the position, and the position before the scale. A missing window outranks
  // them all.
  EXPECT_EQ(widget_expand(*rig.core, std::nullopt).error(), "the scale factor is unknown");
  rig.app->failing["position widget"] = "the window has no place";
  EXPECT_EQ(widget_expand(*rig.core, std::nullopt).error(), "the window has no place");
  rig.app->failing["monitor widget"] = "none";
  rig.app->failing["primary"] = "none";
  EXPECT_EQ(widget_expand(*rig.core, std::nullopt).error(), "no monitor");
  // None of the failed attempts may leave a record, or a later collapse would move the widget by
  // an offset it never had.
  EXPECT_EQ(rig.core->widget_expansion(), std::nullopt);

  rig.app->remove_window("widget");
  EXPECT_EQ(widget_expand(*rig.core, std::nullopt).error(), "no widget window");
  EXPECT_EQ(widget_collapse(*rig.core).error(), "no widget window");
}

// The preview at this orb is anchored right and bottom, so its window is at (644, 452) with offset
// (356, 48). If a failed collapse dropped that record, the orb's place would be lost. Because it
// is kept, the second try gets 644 + 356 = 1000 and 452 + 48 = 500.
TEST(WidgetExpand, ACollapseThatCannotFindTheWindowKeepsTheWayBackToTheOrb) {
  WidgetRig rig;
  rig.app->place("widget", {1000, 500});
  rig.app->set_visible("widget", true);
  ASSERT_TRUE(widget_expand(*rig.core, std::string("preview")));
  const auto expanded = rig.core->widget_expansion();
  rig.app->failing["position widget"] = "the window has no place";
  auto collapsed = widget_collapse(*rig.core);
  ASSERT_FALSE(collapsed);
  EXPECT_EQ(collapsed.error(), "the window has no place");
  EXPECT_EQ(rig.core->widget_expansion(), expanded);

  rig.app->failing.erase("position widget");
  ASSERT_TRUE(widget_collapse(*rig.core));
  EXPECT_EQ(*rig.app->window_position("widget"), (PhysicalPoint{1000, 500}));
}

}  // namespace
}  // namespace quillet
