// Dictations on KDE Plasma's own desktop, the way its user makes them: the real app started in
// the session, its hotkey bound through the desktop's portal and pressed through KWin's own
// input path, speech played into the virtual microphone, the text pasted into a native Wayland
// field and into an XWayland one. What counts is what the user gets: the text in the field, the
// clipboard they had put back, and a status that says only what happened.
#include <gtest/gtest.h>

#include "wayland_desktop.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string EARLIER_CLIPBOARD = "what the user had copied before";
// Control+Space as evdev key codes.
const std::vector<int> DICTATION_KEYS = {29, 57};

std::string hotkey_note(const std::optional<json>& status) {
  if (!status || !(*status)["hotkey"]["note"].is_string()) {
    return "";
  }
  return (*status)["hotkey"]["note"].get<std::string>();
}

std::optional<json> wait_status(WaylandDesktop& desk, const std::function<bool(const json&)>& done,
                                std::chrono::milliseconds limit) {
  std::optional<json> last;
  wait_until(
      [&] {
        last = desk.request_json("GET", "/status");
        return last && done(*last);
      },
      limit, 100ms);
  return last;
}

// One dictation by two presses of the hotkey; answers the status once it is over.
json dictate_by_hotkey(WaylandDesktop& desk) {
  const auto before = desk.request_json("GET", "/status");
  const json last_before = before ? (*before)["last"] : json();
  EXPECT_TRUE(desk.wl().press_keys(DICTATION_KEYS));
  auto now = wait_status(
      desk, [](const json& s) { return s.value("phase", "") == "recording"; }, 20s);
  EXPECT_TRUE(now && (*now)["phase"] == "recording") << dump(now) << desk.app_log();
  desk.pulse().play(jfk_wav());
  EXPECT_TRUE(desk.wl().press_keys(DICTATION_KEYS));
  now = wait_status(
      desk,
      [&](const json& s) {
        return s.value("phase", "") == "idle" && s["last"].is_object() && s["last"] != last_before;
      },
      120s);
  if (!now || !(*now)["last"].is_object()) {
    ADD_FAILURE() << "the dictation did not end: " << dump(now) << desk.app_log();
    return json::object();
  }
  return *now;
}

std::string text_of(WaylandDesktop& desk) {
  const auto history = desk.request_json("GET", "/history");
  if (!history || !history->contains("entries") || (*history)["entries"].empty()) {
    return "";
  }
  return (*history)["entries"][0].value("text", "");
}

TEST(KdeRoad, TheHotkeyDictatesIntoNativeAndXWaylandFieldsAndTheClipboardComesBack) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH, {.desktop = Desktop::kde});
  auto holder = desk.wl().hold_clipboard(EARLIER_CLIPBOARD);
  desk.start_app();

  // The desktop bound the hotkey and named the key it took; only then does the log say so.
  auto status = wait_status(
      desk, [](const json& s) { return s["hotkey"].value("state", "") == "registered"; }, 60s);
  ASSERT_EQ(hotkey_note(status), "registered (Control+Space, the desktop's key: Ctrl+Space)")
      << dump(status) << desk.app_log() << read_file(desk.wl().dir() / "bus.log");
  EXPECT_NE(desk.app_log().find("global hotkey bound: Control+Space"), std::string::npos)
      << desk.app_log();

  WaylandField field(desk.wl());
  ASSERT_TRUE(field.has_focus());
  json done = dictate_by_hotkey(desk);
  const std::string text = text_of(desk);
  ASSERT_FALSE(text.empty()) << "the model heard nothing: " << done.dump();
  EXPECT_EQ(done["last"].value("delivered", ""), "pasted") << done.dump() << desk.app_log();
  EXPECT_TRUE(field.shows(text, 10s))
      << "field: \"" << field.text() << "\"\nentry: \"" << text << "\"\n"
      << desk.app_log();
  EXPECT_TRUE(wait_until([&] { return desk.wl().clipboard() == EARLIER_CLIPBOARD; }, 10s))
      << "clipboard: " << desk.wl().clipboard().value_or("(none)");
  EXPECT_NE(desk.app_log().find(std::string("paste keys go through ") + "remote-desktop-portal"),
            std::string::npos)
      << desk.app_log();
  // What the user sees: the dictated text in the field, the widget in its corner.
  const fs::path shot = fs::path(QUILLET_E2E_SCREENSHOTS) / "kde" / "dictated.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(desk.wl().screenshot(shot)) << shot;

  WaylandField x11_field(desk.wl(), /*through_xwayland=*/true);
  ASSERT_TRUE(x11_field.has_focus());
  done = dictate_by_hotkey(desk);
  EXPECT_EQ(done["last"].value("delivered", ""), "pasted") << done.dump() << desk.app_log();
  EXPECT_TRUE(x11_field.shows(text_of(desk), 10s)) << x11_field.text() << desk.app_log();
  EXPECT_EQ(field.text(), text) << "the native field got the second one too";
  EXPECT_TRUE(wait_until([&] { return desk.wl().clipboard() == EARLIER_CLIPBOARD; }, 10s))
      << "clipboard: " << desk.wl().clipboard().value_or("(none)");
}

// Without the portal's keyboard nothing can type into a native Wayland window: KWin parks
// XWayland's focus on a helper window of its own, where XTest keys would go nowhere. The text
// waits on the clipboard, and the status says "copied".
TEST(KdeRoad, WithoutThePortalsKeyboardTheTextIsCopiedNeverPasted) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH,
                      {.desktop = Desktop::kde, .portal_keyboard = false});
  desk.start_app();
  WaylandField field(desk.wl());
  ASSERT_TRUE(field.has_focus());

  const json entry = desk.dictate();
  const std::string text = entry.value("text", "");
  ASSERT_FALSE(text.empty()) << desk.app_log();
  const auto status = desk.request_json("GET", "/status");
  ASSERT_TRUE(status) << desk.app_log();
  EXPECT_EQ((*status)["last"].value("delivered", ""), "copied") << dump(status) << desk.app_log();
  EXPECT_EQ(desk.wl().clipboard(), text);
  EXPECT_EQ(field.text(), "");
  EXPECT_EQ(desk.app_log().find("paste keys go through xtest"), std::string::npos)
      << desk.app_log();
}

}  // namespace
}  // namespace quillet::testkit
