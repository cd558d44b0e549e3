// The app's own pages, used with the pointer as a user uses them: the page scripts of this folder
// act in the widget and history pages over the web engine's debugging port, and the test checks
// what only the desktop shows (window sizes and places, the clipboard) and what the app saved.
// Screenshots of every widget state and of the history land in the build folder; this binary
// runs once at scale 1 and once at 1.5.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_rig.h"
#include "history/history_store.h"
#include "model_hub.h"
#include "screen_grab.h"
#include "settings/settings.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto PATIENCE = 120s;

// A logical size in physical pixels at the app's scale, truncated as the app does.
int physical(int logical) {
  return static_cast<int>(static_cast<double>(logical) * E2eDesktop::scale());
}

// Runs a page script step; a failure stops the test with the script's and the app's output.
#define ASSERT_SCRIPT(run_expr)                                         \
  do {                                                                  \
    const auto run_ = (run_expr);                                       \
    ASSERT_TRUE(run_.ok()) << "exit " << run_.code << "\n"              \
                           << run_.out << run_.err << "\n--- app ---\n" \
                           << desk_.app_log();                          \
  } while (0)

class Pages : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    desk_.start_app(env);
    ASSERT_SCRIPT(desk_.script("widget.mjs", {"loaded"}));
  }

  std::optional<json> wait_phase(const std::string& phase, std::chrono::milliseconds limit) {
    return desk_.wait_status([&](const json& s) { return s.value("phase", "") == phase; }, limit);
  }

  WindowFacts widget() {
    const auto facts = desk_.rig().window_facts("Quillet");
    return facts ? *facts : WindowFacts{};
  }

  E2eDesktop desk_{{.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)}};
};

TEST_F(Pages, ClickingTheOrbStartsAndStopsADictation) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"click"}));
  auto now = wait_phase("recording", 10s);
  ASSERT_TRUE(now && (*now)["phase"] == "recording") << dump(now) << "\n" << desk_.app_log();

  // Speech, so that the dictation has something to deliver: a failed one must not pass.
  desk_.pulse().play(jfk_wav());
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"click"}));
  now = desk_.wait_status(
      [](const json& s) { return s.value("phase", "") == "idle" && s["last"].is_object(); },
      PATIENCE);
  ASSERT_TRUE(now && (*now)["phase"] == "idle") << dump(now) << "\n" << desk_.app_log();
  const auto history = desk_.rig().request_json("GET", "/history");
  ASSERT_TRUE(history && (*history)["entries"].size() == 1u) << dump(history);
  const std::string status = (*history)["entries"][0].value("status", "");
  EXPECT_EQ(status, "done") << dump(history);
}

TEST_F(Pages, RestingOnTheOrbOpensTheRingAndDraggingItSavesThePlace) {
  ASSERT_NO_FATAL_FAILURE(start());
  const WindowFacts before = widget();
  ASSERT_EQ(before.width, physical(64));
  ASSERT_EQ(before.height, physical(64));

  ASSERT_SCRIPT(desk_.script("widget.mjs", {"hover"}));
  ASSERT_TRUE(wait_until([&] { return widget().width == physical(112); }, 5s));
  const WindowFacts ring = widget();
  EXPECT_EQ(ring.width, physical(112));
  EXPECT_EQ(ring.height, physical(112));
  // The ring grows evenly around the orb (the orb sits in the work area's lower right).
  EXPECT_EQ(ring.x, before.x - (physical(112) - physical(64)) / 2);
  EXPECT_EQ(ring.y, before.y - (physical(112) - physical(64)) / 2);
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-ring", "idle"}));

  // Dragged up and to the left by (-200, -100) page pixels: the orb's new place is saved.
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"drag", "-200", "-100"}));
  const int dx = static_cast<int>(std::lround(-200 * E2eDesktop::scale()));
  const int dy = static_cast<int>(std::lround(-100 * E2eDesktop::scale()));
  Settings saved;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto loaded = load_settings();
        saved = loaded;
        return loaded.widgetX.has_value() && loaded.widgetY.has_value();
      },
      5s))
      << read_file(desk_.rig().dirs().roaming() / "quillet" / "settings.json");
  EXPECT_EQ(*saved.widgetX, before.x + dx);
  EXPECT_EQ(*saved.widgetY, before.y + dy);
  const WindowFacts moved = widget();
  EXPECT_EQ(moved.x - ring.x, dx);
  EXPECT_EQ(moved.y - ring.y, dy);

  // Off the widget, the ring closes back to the orb at the saved place.
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"away"}));
  ASSERT_TRUE(wait_until([&] { return widget().width == physical(64); }, 5s));
  EXPECT_EQ(widget().x, *saved.widgetX);
  EXPECT_EQ(widget().y, *saved.widgetY);
}

// The viewable tooltip windows of the app (Qt's tooltips are windows of their own type).
int tooltips_shown(X11Rig& x) {
  const auto ids = x.run_tool("xdotool", {"search", "--onlyvisible", "--class", "^quillet$"});
  int count = 0;
  std::istringstream lines(ids.value_or(""));
  for (std::string id; std::getline(lines, id);) {
    const auto type = x.run_tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"});
    if (type && type->find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(Pages, WithTheRealPointerTheRingOpensShowsItsTooltipsAndClosesWhenThePointerLeaves) {
  ASSERT_NO_FATAL_FAILURE(start());
  const WindowFacts orb = widget();
  const auto move_pointer = [&](int x, int y) {
    ASSERT_TRUE(desk_.x().run_tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y)}));
  };
  ASSERT_NO_FATAL_FAILURE(move_pointer(orb.x + orb.width / 2, orb.y + orb.height / 2));
  ASSERT_TRUE(wait_until([&] { return widget().width == physical(112); }, 5s)) << desk_.app_log();

  // Resting on the move handle (24 px round, 2 px from the ring's top-left corner), once the
  // ring's controls take the pointer.
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"controls"}));
  const WindowFacts ring = widget();
  ASSERT_NO_FATAL_FAILURE(move_pointer(ring.x + physical(14), ring.y + physical(14)));
  EXPECT_TRUE(wait_until([&] { return tooltips_shown(desk_.x()) == 1; }, 5s));

  ASSERT_NO_FATAL_FAILURE(move_pointer(ring.x - physical(200), ring.y - physical(200)));
  EXPECT_TRUE(wait_until([&] { return widget().width == physical(64); }, 5s))
      << widget().width << "x" << widget().height;
  EXPECT_EQ(widget().x, orb.x);
  EXPECT_EQ(widget().y, orb.y);
  EXPECT_TRUE(wait_until([&] { return tooltips_shown(desk_.x()) == 0; }, 5s));
}

TEST_F(Pages, ScreenshotsOfEveryWidgetState) {
  // The longest preview: a loaded machine may take seconds to attach the next page script.
  desk_.write_settings([](Settings& s) { s.previewSeconds = 10; });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-idle", "idle"}));

  ASSERT_TRUE(desk_.rig().request("POST", "/start"));
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-recording", "recording"}));
  desk_.pulse().play(jfk_wav());

  // The stop waits for the transcription; the busy orb shows meanwhile, then the preview.
  ASSERT_SCRIPT(desk_.script("widget.mjs",
                             {"shot", "widget-busy", "busy",
                              "http://127.0.0.1:" + std::to_string(desk_.rig().port()) + "/stop",
                              "widget-done-preview", "done", jfk_wav().string()}));
  // The preview as the X server showed it while it lasted (the script looks again when it
  // closed before its pictures were taken): 420 x 112 beside the orb.
  const auto previewed = read_picture(desk_.screenshot_dir() / "widget-done-preview.screen.png");
  ASSERT_TRUE(previewed) << previewed.error();
  EXPECT_EQ(previewed->width, physical(420));
  EXPECT_EQ(previewed->height, physical(112));

  // With the model file deleted meanwhile, the next dictation ends in an error.
  ASSERT_TRUE(wait_phase("idle", 30s));
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-back-to-idle", "idle"}));
  desk_.remove_model();
  ASSERT_TRUE(desk_.rig().request("POST", "/start"));
  const auto recording = wait_phase("recording", 30s);
  ASSERT_TRUE(recording && (*recording)["phase"] == "recording") << dump(recording) << "\n"
                                                                 << desk_.app_log();
  // The script sends the stop itself: the error shows for 8 s, less than a loaded machine may
  // take to attach a new script.
  ASSERT_SCRIPT(desk_.script("widget.mjs",
                             {"shot", "widget-error", "error",
                              "http://127.0.0.1:" + std::to_string(desk_.rig().port()) + "/stop"}));
  const auto status = desk_.status();
  ASSERT_TRUE(status && (*status)["last"].is_object()) << dump(status);
  EXPECT_EQ((*status)["last"].value("phase", ""), "error") << dump(status);
}

TEST_F(Pages, ScreenshotsOfThePanelAndOfThePill) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"panel", "widget-panel"}));
  desk_.stop_app();
  desk_.write_settings([](Settings& s) { s.widgetStyle = WidgetStyle::pill; });
  desk_.start_app();
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"pill", "widget-pill"}));
}

TEST_F(Pages, TheWidgetIsCutToWhatItDrawsOnlyWhileNoCompositorRuns) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto id = find_window(desk_.x().display(), "Quillet");
  ASSERT_TRUE(id) << id.error();
  // Both the bounding region (what shows) and the input region (what takes the pointer).
  const auto cut = [&](bool wanted) {
    return wait_until(
        [&] {
          const auto shape = desk_.x().shape(*id);
          return shape && shape->bounding_cut == wanted && shape->input_cut == wanted;
        },
        10s);
  };
  ASSERT_TRUE(cut(true)) << desk_.app_log();

  // A compositor that starts draws the see-through parts itself: the whole window again.
  desk_.x().start_compositor();
  ASSERT_TRUE(cut(false)) << desk_.app_log();
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-idle-composited", "idle"}));
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"panel", "widget-panel-composited"}));

  // And one that stops leaves the panel cut to its drawing at once, not at its next change.
  desk_.x().stop_compositor();
  ASSERT_TRUE(cut(true)) << desk_.app_log();
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "widget-panel-uncomposited", "idle"}));
}

TEST_F(Pages, ThePillInTheTopLeftCornerKeepsItsMarginWhileItsLabelChanges) {
  desk_.write_settings([](Settings& s) {
    s.widgetStyle = WidgetStyle::pill;
    s.widgetCorner = WidgetCorner::top_left;
  });
  desk_.start_app();
  // The margin, 24, and the pill's own 6 px inside its window, from both edges of the screen.
  const int inset = physical(24 + 6);
  for (const std::string state : {"idle", "recording"}) {
    SCOPED_TRACE(state);
    if (state == "recording") {
      ASSERT_TRUE(desk_.rig().request("POST", "/start"));
      ASSERT_TRUE(wait_phase("recording", 10s));
    }
    const auto run = desk_.script("widget.mjs", {"box", ".pill", state});
    ASSERT_SCRIPT(run);
    const json box = parse_output(run.out);
    const WindowFacts w = widget();
    EXPECT_NEAR(w.x + box.value("left", 0.0) * E2eDesktop::scale(), inset, 1) << run.out;
    EXPECT_NEAR(w.y + box.value("top", 0.0) * E2eDesktop::scale(), inset, 1) << run.out;
  }
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"pill", "widget-pill-top-left-recording"}));
}

TEST_F(Pages, TheHistoryListsADictationAndItsCopyButtonPutsTheTextOnTheClipboard) {
  const std::string text = "A dictation from yesterday, kept in the history.";
  Entry entry;
  entry.id = "1700000000000";
  entry.atMs = 1700000000000;
  entry.status = HistoryStatus::done;
  entry.seconds = 65;
  entry.text = text;
  entry.delivered = "pasted";
  // Beside it, one entry of every other status, so that the screenshots show each card's look.
  std::vector<Entry> entries{entry};
  const std::pair<HistoryStatus, const char*> others[] = {
      {HistoryStatus::failed, "the speech model could not be loaded"},
      {HistoryStatus::interrupted, nullptr},
      {HistoryStatus::transcribing, nullptr},
      {HistoryStatus::recording, nullptr},
  };
  std::uint64_t at = entry.atMs;
  for (const auto& [status, error] : others) {
    at -= 3'600'000;
    Entry e;
    e.id = std::to_string(at);
    e.atMs = at;
    e.status = status;
    e.seconds = 12;
    if (error) {
      e.error = error;
    }
    entries.push_back(e);
  }
  Entry cleaned = entry;
  cleaned.id = std::to_string(at - 3'600'000);
  cleaned.atMs = at - 3'600'000;
  cleaned.text = "um so the the report is due on friday";
  cleaned.textNormalized = "So the report is due on Friday.";
  cleaned.delivered = "copied";
  entries.push_back(cleaned);
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history(entries));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  auto holder = desk_.x().hold_clipboard("something else");
  ASSERT_TRUE(desk_.rig().request("POST", "/windows/history"));
  ASSERT_TRUE(desk_.rig().wait_mapped("Quillet History", true, 20s));

  // The toast shows once the command has answered, and a delivery answers only after any
  // restore of the clipboard: what is there now stays. Copy leaves the text: nothing is put back.
  ASSERT_SCRIPT(desk_.script("history.mjs", {"copy", text}));
  EXPECT_EQ(desk_.x().clipboard(), text);
}

// History's Paste is pressed in the History window, which has the focus: the text goes to the
// field the user came from, and what the user had copied (an image) comes back byte for byte.
TEST_F(Pages, HistorysPasteLandsInTheFieldTheUserCameFromAndTheClipboardComesBackWhole) {
  const std::string text = "Pasted again from the history.";
  Entry entry;
  entry.id = "1700000000000";
  entry.atMs = 1700000000000;
  entry.status = HistoryStatus::done;
  entry.seconds = 3;
  entry.text = text;
  entry.delivered = "pasted";
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({entry}));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  FocusedField field(desk_.x());
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR not really an image", 29);
  auto holder = desk_.x().hold_clipboard(image, "image/png");
  ASSERT_TRUE(desk_.rig().request("POST", "/windows/history"));
  ASSERT_TRUE(desk_.rig().wait_mapped("Quillet History", true, 20s));
  EXPECT_TRUE(wait_until(
      [&] {
        return desk_.x().run_tool("xdotool", {"getwindowfocus", "getwindowname"}) ==
               "Quillet History\n";
      },
      10s))
      << "the History window never had the focus";

  ASSERT_SCRIPT(desk_.script("history.mjs", {"paste", text, "Pasted into the focused field"}));
  EXPECT_TRUE(field.shows(text, 10s)) << field.text();
  EXPECT_EQ(desk_.x().clipboard("image/png"), image);
}

// Closes a window as its title bar's close button does (the window manager's close), which
// only hides it.
void close_window(E2eDesktop& desk, const std::string& title) {
  const auto id = find_window(desk.x().display(), title);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(desk.x().run_tool("xdotool", {"windowactivate", "--sync", *id}));
  // The window manager closes the window that has the keyboard focus, which it hands over on its
  // own time after the activation: the keys wait for that.
  ASSERT_TRUE(wait_until(
      [&] {
        return desk.x().run_tool("xdotool", {"getwindowfocus", "getwindowname"}) == title + "\n";
      },
      10s))
      << "the window " << title << " never had the focus";
  ASSERT_TRUE(desk.x().run_tool("xdotool", {"key", "alt+F4"}));
  ASSERT_TRUE(desk.rig().wait_mapped(title, false, 10s)) << title;
}

TEST_F(Pages, TheSettingsAndHistoryWindowsShowTheirPagesOnTheScreenEveryTimeTheyOpen) {
  // No page script before the first opening: a debugging client attached to a hidden page
  // before it is shown makes it paint, which a user's app never has.
  desk_.start_app();
  // Each shot takes the page's own picture and the X server's picture of the window and fails
  // when they differ (cdp.mjs `screenshot`); the window must show its page every time it opens.
  for (const int round : {1, 2}) {
    for (const auto& [label, title] :
         {std::pair<std::string, std::string>{"settings", "Quillet Settings"},
          {"history", "Quillet History"}}) {
      ASSERT_TRUE(desk_.rig().request("POST", "/windows/" + label));
      ASSERT_TRUE(desk_.rig().wait_mapped(title, true, 20s)) << desk_.app_log();
      ASSERT_SCRIPT(
          desk_.script(label + ".mjs", {"shot", label + "-opened-" + std::to_string(round)}));
      ASSERT_NO_FATAL_FAILURE(close_window(desk_, title));
    }
  }
}

std::string first_line(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const std::string trimmed = end == std::string::npos ? "" : text.substr(0, end + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST_F(Pages, TheSettingsWindowChangesTheSettingsAndItsToolsWork) {
  ASSERT_NO_FATAL_FAILURE(start());
  // From the tray, as a user opens it: the menu's fourth item is "Settings".
  ASSERT_TRUE(desk_.choose_tray_item(4, 20s)) << desk_.app_log();
  ASSERT_TRUE(desk_.rig().wait_mapped("Quillet Settings", true, 20s)) << desk_.app_log();
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"loaded"}));
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"sections"}));

  // An immediate clean-up save puts the saved shortcuts back into the chips: choose it first.
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"cleanup", "lite"}));
  auto run = desk_.script("settings.mjs", {"shortcut", "Control+Alt+D"});
  ASSERT_SCRIPT(run);
  EXPECT_EQ(first_line(run.out), "Ctrl + Alt + D");
  run = desk_.script("settings.mjs", {"microphone", "1"});
  ASSERT_SCRIPT(run);
  const std::string microphone = first_line(run.out);
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"keep", "40"}));
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"save"}));
  const Settings saved = load_settings();
  EXPECT_EQ(saved.shortcut, "<Control><Alt>d");
  EXPECT_EQ(saved.inputDeviceId, microphone);
  EXPECT_EQ(saved.keepAudioCount, 40u);
  EXPECT_EQ(saved.cleanup, CleanupTier::lite);

  // The new combination dictates; the old one is no longer anyone's.
  ASSERT_TRUE(desk_.x().run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+space"}));
  EXPECT_FALSE(wait_phase("recording", 1500ms).value_or(json::object()).value("phase", "") ==
               "recording");
  ASSERT_TRUE(desk_.x().run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+alt+d"}));
  ASSERT_TRUE(wait_phase("recording", 10s)) << desk_.app_log();

  // A reset while it records.
  run = desk_.script("settings.mjs", {"reset"});
  ASSERT_SCRIPT(run);
  EXPECT_EQ(
      first_line(run.out),
      "Reset from 'recording'. Microphone released. Any recording in progress is in History.");
  ASSERT_TRUE(wait_phase("idle", 10s));

  auto holder = desk_.x().hold_clipboard("something else");
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"copy-report"}));
  EXPECT_TRUE(wait_until(
      [&] { return desk_.x().clipboard().value_or("").rfind("Quillet diagnostics\n", 0) == 0; },
      5s))
      << desk_.x().clipboard().value_or("(none)");
}

TEST_F(Pages, AModelDownloadFromThePickerSaysWhyItFailedOrShowsItsProgressAndEndsDownloaded) {
  // The catalogue model without a published digest is judged by its exact size and the GGML
  // magic, so the hub can serve a sparse file of that size behind the magic.
  constexpr std::uint64_t SIZE = 1519521155;
  TempDir files;
  const fs::path fixture = files / "ggml-model.bin";
  write_file(fixture, "lmgg");
  fs::resize_file(fixture, SIZE);
  const std::string url_path =
      ModelHub::resolve_path("distil-whisper/distil-large-v3.5-ggml",
                             "960ecb5c2ecfba3ebb9ebe485c1032ec266cf436", "ggml-model.bin");
  ModelHub hub;
  ScopedEnv env;
  hub.client_env(env, desk_.rig().dirs().root() / "home");
  hub.add_file(url_path, fixture);
  // Held halfway until the page has shown the progress.
  hub.set_fault(url_path, HubFault::stall);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(desk_.rig().request("POST", "/windows/settings"));
  ASSERT_TRUE(desk_.rig().wait_mapped("Quillet Settings", true, 20s)) << desk_.app_log();
  ASSERT_SCRIPT(desk_.script("settings.mjs", {"loaded"}));

  // A model the hub does not have fails for curl and wget alike: the model box and the row say
  // why in one sentence, and the page stays within its window (the shot checks its width).
  const auto failed = desk_.script("settings.mjs", {"download-fails", "tiny.en"});
  ASSERT_SCRIPT(failed);
  const std::string why = "Could not download the speech model: " + std::string(ModelHub::HOST) +
                          " answered 404. Press Retry later, or put a model file in " +
                          (desk_.rig().dirs().local() / "quillet" / "models").string() + ".";
  EXPECT_THAT(failed.out,
              ::testing::StartsWith("Last download failed: " + why + "\n" + why + "\n"));
  const fs::path marker = files / "progress-shown";
  E2eDesktop::ScriptRun run;
  std::thread page([&] {
    run = desk_.script("settings.mjs", {"download", "distil-large-v3.5", marker.string()}, 600s);
  });
  const bool shown = wait_until([&] { return fs::exists(marker); }, PATIENCE);
  hub.release_stalls();
  page.join();
  ASSERT_TRUE(shown) << run.out << run.err;
  ASSERT_SCRIPT(run);
  const std::string progress = run.out.substr(0, run.out.find('\n'));
  EXPECT_TRUE(std::regex_match(progress, std::regex("↓ \\d+%"))) << progress;
  EXPECT_NE(progress, "↓ 100%");
  const fs::path model =
      desk_.rig().dirs().local() / "quillet" / "models" / "ggml-distil-large-v3.5.bin";
  EXPECT_EQ(fs::file_size(model), SIZE);
  EXPECT_FALSE(fs::exists(fs::path(model).replace_extension("part")));
}

// Two monitors side by side on one X screen, the right one 32 px shorter than the left: the
// widget keeps to the work area of the monitor it is on, not to the whole desktop's.
class TwoMonitors : public ::testing::Test {
 protected:
  WindowFacts widget() {
    const auto facts = desk_.rig().window_facts("Quillet");
    return facts ? *facts : WindowFacts{};
  }
  // Fails with the window's place when it reaches past the right monitor.
  void expect_on_the_right_monitor(const std::string& what) {
    const WindowFacts w = widget();
    EXPECT_TRUE(w.x >= 1280 && w.y >= 0 && w.x + w.width <= 1280 + 1024 && w.y + w.height <= 768)
        << what << ": " << w.width << "x" << w.height << " at " << w.x << "," << w.y;
  }

  E2eDesktop desk_{
      {.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH), .monitors = {{1280, 800}, {1024, 768}}}};
};

TEST_F(TwoMonitors, TheWidgetStaysInsideTheMonitorItIsOnInEveryState) {
  // Saved low on the right monitor, where only the left one reaches that far down.
  desk_.write_settings([](Settings& s) {
    s.widgetX = 2200;
    s.widgetY = 760;
  });
  desk_.start_app();
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"loaded"}));
  ASSERT_TRUE(wait_until([&] { return widget().width == physical(64); }, 10s));
  EXPECT_EQ(widget().x, 2200);
  EXPECT_EQ(widget().y, 768 - physical(64));
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "two-monitors-idle", "idle"}));
  expect_on_the_right_monitor("the orb");

  ASSERT_SCRIPT(desk_.script("widget.mjs", {"hover"}));
  ASSERT_TRUE(wait_until([&] { return widget().width == physical(112); }, 5s));
  ASSERT_SCRIPT(desk_.script("widget.mjs", {"shot", "two-monitors-ring", "idle"}));
  expect_on_the_right_monitor("the ring");

  ASSERT_SCRIPT(desk_.script("widget.mjs", {"panel", "two-monitors-panel"}));
  expect_on_the_right_monitor("the panel");
}

}  // namespace
}  // namespace quillet::testkit
