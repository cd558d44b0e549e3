// The hotkeys of the real app in a Wayland session, as the desktop's portal binds them: the
// tests' portal on a private session bus records what the app asks and presses the shortcuts as
// its user would; without a portal the status tells the user what to bind instead.
#include <gtest/gtest.h>

#include <string>

#include "audio_signal.h"
#include "e2e_rig.h"
#include "platform/linux/x11_hotkeys.h"
#include "portal_rig.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char WIDGET_SHORTCUT[] = "Control+Shift+W";

EnvList wayland_session(const PortalRig& portal) {
  EnvList env = portal.bus_env();
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  return env;
}

std::string hotkey_note(const std::optional<json>& status) {
  if (!status || !(*status)["hotkey"]["note"].is_string()) {
    return "";
  }
  return (*status)["hotkey"]["note"].get<std::string>();
}

TEST(PortalHotkeys, ThePortalBindsBothHotkeysAtOnceAndItsPressesDictate) {
  PortalRig portal(QUILLET_TEST_PORTAL, {"--hold-bind"});
  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  desk.write_settings([](Settings& s) { s.widgetShortcut = WIDGET_SHORTCUT; });
  desk.start_app(wayland_session(portal));

  // Until the desktop's user confirms, the hotkey is neither registered nor failed.
  const std::string waiting = "waiting (Control+Space): the desktop is asking you to confirm it";
  auto now = desk.wait_status([&](const json& s) { return hotkey_note(s) == waiting; }, 30s);
  ASSERT_EQ(hotkey_note(now), waiting) << dump(now) << desk.app_log();
  EXPECT_EQ((*now)["hotkey"]["state"], "unknown");
  ASSERT_TRUE(portal.wait_calls("GlobalShortcuts.BindShortcuts", 1)) << desk.app_log();
  // Nor does the log say it is bound.
  EXPECT_EQ(desk.app_log().find("global hotkey bound"), std::string::npos) << desk.app_log();
  portal.answer();

  // Bound, with the key the desktop says it took (the tests' portal takes the one preferred).
  const std::string registered = "registered (Control+Space, the desktop's key: CTRL+space)";
  now = desk.wait_status([&](const json& s) { return hotkey_note(s) == registered; }, 30s);
  ASSERT_EQ(hotkey_note(now), registered) << dump(now) << desk.app_log();
  EXPECT_EQ((*now)["hotkey"]["state"], "registered");
  EXPECT_NE(desk.app_log().find("global hotkey bound: Control+Space"), std::string::npos)
      << desk.app_log();
  const auto binds = portal.calls("GlobalShortcuts.BindShortcuts");
  ASSERT_EQ(binds.size(), 1U) << "the desktop asks its user once";
  ASSERT_EQ(binds[0]["shortcuts"].size(), 2U) << binds[0].dump();
  EXPECT_EQ(binds[0]["shortcuts"][0]["id"], "Control+Space");
  EXPECT_EQ(binds[0]["shortcuts"][1]["id"], WIDGET_SHORTCUT);

  // Nothing was grabbed on the X display, which only X11 windows' keys reach.
  {
    ScopedEnv display("DISPLAY", desk.x().display());
    auto x11 = platform::X11HotkeyGrabber::open([](const std::string&, bool) {});
    ASSERT_TRUE(x11) << x11.error();
    EXPECT_TRUE((*x11)->grab("Control+Space"));
  }

  // The desktop's user presses the dictation shortcut: a dictation starts, and the next press
  // ends it.
  ASSERT_EQ(portal.activate("Control+Space"), 1);
  now = desk.wait_status([](const json& s) { return s.value("phase", "") == "recording"; }, 10s);
  ASSERT_TRUE(now && (*now)["phase"] == "recording") << dump(now) << desk.app_log();
  desk.pulse().play(jfk_wav());
  ASSERT_EQ(portal.activate("Control+Space"), 1);
  now = desk.wait_status(
      [](const json& s) { return s.value("phase", "") == "idle" && s["last"].is_object(); }, 120s);
  ASSERT_TRUE(now && (*now)["last"].is_object()) << dump(now) << desk.app_log();
  EXPECT_EQ((*now)["last"].value("phase", ""), "done") << dump(now);
}

TEST(PortalHotkeys, WithoutAPortalTheStatusSaysWhatToBind) {
  PortalRig bus_only(QUILLET_TEST_PORTAL, {}, false);
  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  desk.write_settings([](Settings&) {});
  desk.start_app(wayland_session(bus_only));
  const std::string expected =
      "failed (Control+Space): unavailable on this Wayland desktop — bind a key to quillet "
      "--toggle in its keyboard settings";
  const auto now = desk.wait_status([&](const json& s) { return hotkey_note(s) == expected; }, 30s);
  ASSERT_EQ(hotkey_note(now), expected) << dump(now) << desk.app_log();
  EXPECT_EQ((*now)["hotkey"]["state"], "failed");
  EXPECT_EQ((*now)["wayland"], true);

  // The settings page says it where the user looks, not only in a tooltip.
  ASSERT_TRUE(desk.rig().request("POST", "/windows/settings"));
  ASSERT_TRUE(desk.rig().wait_mapped("Quillet Settings", true, 20s)) << desk.app_log();
  const auto lines = desk.script("settings.mjs", {"warnings"});
  ASSERT_TRUE(lines.ok()) << lines.err;
  EXPECT_EQ(lines.out,
            "Hotkey: unavailable on this Wayland desktop — bind a key to quillet --toggle in its "
            "keyboard settings\n");
  const auto shot = desk.script("settings.mjs", {"shot", "settings-wayland-hotkey"});
  ASSERT_TRUE(shot.ok()) << shot.err;
}

}  // namespace
}  // namespace quillet::testkit
