// Dictations on GNOME's own desktop, the way its user makes them: the real app started in the
// session, `quillet --toggle` as a GNOME keyboard shortcut runs it, speech played into the
// virtual microphone. GNOME lets a program type into others only through its remote-desktop
// portal, whose dialog the user answers: the app asks for it at start, and until the user allows
// it a dictation is copied at once, never pasted and never late.
#include <gtest/gtest.h>

#include "wayland_desktop.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* DIALOG_TITLE = "Remote desktop";

// The keys (evdev) the user declines the dialog with.
constexpr int ESCAPE = 1, SUPER = 125, TAB = 15;

bool dialog_open(WaylandRig& rig, bool with_focus = false) {
  for (const auto& w : rig.shell_windows()) {
    if (w.value("title", "") == DIALOG_TITLE && (!with_focus || w.value("has-focus", false))) {
      return true;
    }
  }
  return false;
}

TEST(GnomeRoad, UntilTheUserAnswersADictationIsCopiedAndADeclineSaysHowToAskAgain) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH, {.desktop = Desktop::gnome});
  desk.start_app();
  ASSERT_TRUE(wait_until([&] { return dialog_open(desk.wl()); }, 60s))
      << desk.app_log() << "\nwindows:\n"
      << json(desk.wl().shell_windows()).dump();

  // The dialog waits: the text goes to the clipboard at once, for the user's Ctrl+V.
  const json waiting = desk.dictate();
  EXPECT_EQ(waiting.value("delivered", ""), "copied") << waiting.dump() << desk.app_log();
  EXPECT_EQ(desk.wl().clipboard(), waiting.value("text", ""));
  EXPECT_NE(desk.app_log().find("the desktop is asking you to allow remote interaction"),
            std::string::npos)
      << desk.app_log();
  EXPECT_TRUE(dialog_open(desk.wl())) << "the dictation did not wait for the dialog, nor end it";

  // The user declines: the dialog has the keyboard, or the user gives it the keyboard first
  // (Super+Tab, GNOME's switch to the other application).
  if (!wait_until([&] { return dialog_open(desk.wl(), /*with_focus=*/true); }, 10s)) {
    ASSERT_TRUE(desk.wl().press_keys({SUPER, TAB}));
  }
  ASSERT_TRUE(wait_until([&] { return dialog_open(desk.wl(), /*with_focus=*/true); }, 30s))
      << json(desk.wl().shell_windows()).dump();
  ASSERT_TRUE(desk.wl().press_keys({ESCAPE}));
  ASSERT_TRUE(wait_until([&] { return !dialog_open(desk.wl()); }, 30s));
  WaylandField field(desk.wl());
  const json declined = desk.dictate();
  EXPECT_EQ(declined.value("delivered", ""), "copied") << declined.dump() << desk.app_log();
  EXPECT_EQ(desk.wl().clipboard(), declined.value("text", ""));
  EXPECT_EQ(field.text(), "");
  EXPECT_NE(desk.app_log().find("restart Quillet to be asked again"), std::string::npos)
      << desk.app_log();
  EXPECT_FALSE(dialog_open(desk.wl())) << "asked again in the same run";
  // GNOME 43's portal binds no key: the status says what to bind, and nothing claims otherwise.
  const auto status = desk.request_json("GET", "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["hotkey"].value("state", ""), "failed") << status->dump();
  EXPECT_NE((*status)["hotkey"].value("note", "").find("bind a key to quillet --toggle"),
            std::string::npos)
      << status->dump();
  EXPECT_EQ(desk.app_log().find("global hotkey bound"), std::string::npos) << desk.app_log();
  const fs::path shot = fs::path(QUILLET_E2E_SCREENSHOTS) / "gnome" / "declined.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(desk.wl().screenshot(shot)) << shot;
}

}  // namespace
}  // namespace quillet::testkit
