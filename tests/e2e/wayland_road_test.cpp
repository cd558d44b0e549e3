// Dictations on a Wayland desktop, the way a sway user makes them: the real app started in the
// session (it puts its windows through XWayland), a native Wayland text field of the test's own
// with the focus, `quillet --toggle` as a compositor key would run it, speech played into the
// virtual microphone. What counts is what the user gets: the text in the field or on the
// Wayland clipboard as wl-paste reads it, the focus where it was, the widget in its corner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "screen_grab.h"
#include "wayland_desktop.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string EARLIER_CLIPBOARD = "what the user had copied before";

// The mean brightness (0-255) of the picture's pixels for which `inside(dx, dy)` holds, dx and
// dy measured from (cx, cy); -1 when none lies on the picture.
template <class Inside>
double mean_luma(const Picture& p, double cx, double cy, double reach, Inside inside) {
  double sum = 0;
  int count = 0;
  for (int y = std::max(0, int(cy - reach)); y <= std::min(p.height - 1, int(cy + reach)); ++y) {
    for (int x = std::max(0, int(cx - reach)); x <= std::min(p.width - 1, int(cx + reach)); ++x) {
      if (!inside(x + 0.5 - cx, y + 0.5 - cy)) {
        continue;
      }
      const std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
      sum += 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
      ++count;
    }
  }
  return count == 0 ? -1 : sum / count;
}

// The widget's orb as the compositor shows it. In every state but the open ring the orb is a
// disc 52 px across whose edge is 6 px inside the widget's bottom-right corner, filled with the
// widget's dark background (whatever the state's glyph and edge colour), on a window that is
// see-through around it. The done orb pops in (scaled from 0.8 through 1.12 to 1 over 0.3 s),
// which a loaded compositor shows frame by frame: `disc` is the mean brightness of the part of the
// disc that is dark at every step of that, between the glyph and the edge of the smallest
// disc; `around` that of the corners of the orb's square beyond the largest one, where what lies
// under the widget shows through.
struct OrbOnScreen {
  double disc = -1;
  double around = -1;
};
OrbOnScreen orb_on_screen(const Picture& screen, int right, int bottom, double scale) {
  const double cx = right - 32 * scale, cy = bottom - 32 * scale;
  OrbOnScreen orb;
  orb.disc = mean_luma(screen, cx, cy, 18 * scale, [&](double dx, double dy) {
    const double r = std::hypot(dx, dy) / scale;
    return r >= 14 && r <= 18;
  });
  orb.around = mean_luma(screen, cx, cy, 28 * scale,
                         [&](double dx, double dy) { return std::hypot(dx, dy) / scale >= 31; });
  return orb;
}

TEST(WaylandRoad, ADictationIsPastedIntoTheFocusedWaylandFieldAndTheFocusStaysThere) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH);
  auto holder = desk.wl().hold_clipboard(EARLIER_CLIPBOARD);
  desk.start_app();
  WaylandField field(desk.wl());
  ASSERT_TRUE(field.has_focus()) << dump(desk.wl().focused_window());

  // The widget sits in its corner (bottom-right, 24 px from the edges of the 1280x800 output),
  // drawn by the compositor above the field, and never took the focus.
  const auto widget = desk.wl().x_window_named("Quillet");
  ASSERT_TRUE(widget && widget->viewable);
  EXPECT_EQ(widget->x + widget->width, 1280 - 24) << widget->x << "+" << widget->width;
  EXPECT_EQ(widget->y + widget->height, 800 - 24) << widget->y << "+" << widget->height;
  EXPECT_TRUE(field.has_focus()) << dump(desk.wl().focused_window());

  auto focus_moves = desk.wl().watch_focus();
  const json entry = desk.dictate();
  const std::string text = entry.value("text", "");
  ASSERT_FALSE(text.empty()) << "the model heard nothing: " << entry.dump();
  // From the first toggle to the paste no other window got the focus, not even for a moment.
  for (const int pid : focus_moves->focused_pids()) {
    EXPECT_EQ(pid, field.pid()) << "the focus went to process " << pid;
  }
  EXPECT_EQ(entry.value("delivered", ""), "pasted") << entry.dump() << "\n" << desk.app_log();
  EXPECT_TRUE(field.shows(text, 10s))
      << "field: \"" << field.text() << "\"\nentry: \"" << text << "\"\n"
      << desk.app_log();
  EXPECT_TRUE(field.has_focus()) << dump(desk.wl().focused_window());
  // The Wayland clipboard has the user's text back.
  EXPECT_TRUE(wait_until([&] { return desk.wl().clipboard() == EARLIER_CLIPBOARD; }, 10s))
      << "clipboard: " << desk.wl().clipboard().value_or("(none)");

  const auto status_run = desk.run({"--status"});
  const json status = parse_output(status_run.out);
  EXPECT_EQ(status["last"].value("delivered", ""), "pasted") << status_run.out;
  EXPECT_EQ(status["wayland"], true) << status_run.out;
  // No portal on this desktop binds a key: the status says so and what to bind instead.
  EXPECT_NE(status["hotkey"].value("state", ""), "registered") << status_run.out;
  EXPECT_NE(status["hotkey"].value("note", "").find("bind a key to quillet --toggle"),
            std::string::npos)
      << status_run.out;
  EXPECT_NE(desk.app_log().find("paste keys go through wayland-virtual-keyboard"),
            std::string::npos)
      << desk.app_log();

  // What the user sees: the widget in its corner and the dictated text in the field.
  const fs::path shot = fs::path(QUILLET_E2E_SCREENSHOTS) / "sway" / "dictated.png";
  fs::create_directories(shot.parent_path());
  ASSERT_TRUE(desk.wl().screenshot(shot)) << shot;
  // On the compositor's screen the widget's dark orb lies over the white field, which shows
  // through the see-through window around it (a hidden widget leaves the field white there, an
  // opaque window paints it black).
  const auto screen = read_picture(shot);
  ASSERT_TRUE(screen) << screen.error();
  const OrbOnScreen orb =
      orb_on_screen(*screen, widget->x + widget->width, widget->y + widget->height, 1.0);
  EXPECT_LT(orb.disc, 60) << "the orb's disc on the screen " << shot;
  EXPECT_GT(orb.around, 230) << "around the orb on the screen " << shot;
  EXPECT_GT(mean_luma(*screen, 200, 200, 100, [](double, double) { return true; }), 240)
      << "the field on the screen " << shot;
}

// A field that does nothing with the keys asks for no text: "copied", the text left on the
// clipboard. One that pastes asks for it, and what the user had copied (an image) comes back
// byte for byte.
TEST(WaylandRoad, OnlyAFieldThatAsksForTheTextIsPastedIntoAndThenTheImageComesBack) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH);
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR not really an image", 29);
  auto holder = desk.wl().hold_clipboard(image, "image/png");
  desk.start_app();
  {
    WaylandField deaf(desk.wl(), /*through_xwayland=*/false, /*ignores_keys=*/true);
    ASSERT_TRUE(deaf.has_focus()) << dump(desk.wl().focused_window());
    const json entry = desk.dictate();
    const std::string text = entry.value("text", "");
    ASSERT_FALSE(text.empty()) << "the model heard nothing: " << entry.dump();
    EXPECT_EQ(entry.value("delivered", ""), "copied") << entry.dump() << "\n" << desk.app_log();
    EXPECT_EQ(desk.wl().clipboard(), text);
    EXPECT_EQ(deaf.text(), "");
  }

  holder = desk.wl().hold_clipboard(image, "image/png");
  WaylandField field(desk.wl());
  ASSERT_TRUE(field.has_focus()) << dump(desk.wl().focused_window());
  const json entry = desk.dictate();
  const std::string text = entry.value("text", "");
  EXPECT_EQ(entry.value("delivered", ""), "pasted") << entry.dump() << "\n" << desk.app_log();
  EXPECT_TRUE(field.shows(text, 10s)) << "field: \"" << field.text() << "\"";
  EXPECT_EQ(desk.wl().clipboard("image/png"), image);
}

// Without the virtual keyboard, XTest is the one path left, and it reaches XWayland's windows
// only: into a native Wayland field the text is copied; into an X11 field it is pasted.
TEST(WaylandRoad, WithoutAVirtualKeyboardTheTextIsCopiedUnlessAnXWaylandWindowHasTheFocus) {
  WaylandDesktop desk(QUILLET_TEST_MODEL_MICRO_PATH);
  desk.start_app({{"QUILLET_WAYLAND_IGNORE", "zwp_virtual_keyboard_manager_v1"}});
  WaylandField field(desk.wl());

  const json entry = desk.dictate();
  const std::string text = entry.value("text", "");
  ASSERT_FALSE(text.empty()) << "the model heard nothing: " << entry.dump();
  EXPECT_EQ(entry.value("delivered", ""), "copied") << entry.dump() << "\n" << desk.app_log();
  // The text waits on the Wayland clipboard for the user's Ctrl+V; the field got nothing.
  EXPECT_EQ(desk.wl().clipboard(), text);
  EXPECT_EQ(field.text(), "");
  EXPECT_TRUE(field.has_focus()) << dump(desk.wl().focused_window());

  const auto status_run = desk.run({"--status"});
  const json status = parse_output(status_run.out);
  EXPECT_EQ(status["last"].value("delivered", ""), "copied") << status_run.out;
  EXPECT_NE(desk.app_log().find("paste keys go through none"), std::string::npos) << desk.app_log();
  EXPECT_EQ(desk.app_log().find("paste keys go through wayland"), std::string::npos)
      << desk.app_log();
  // The widget's preview says to press Ctrl+V.
  const fs::path shot = fs::path(QUILLET_E2E_SCREENSHOTS) / "sway" / "copied.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(desk.wl().screenshot(shot)) << shot;

  WaylandField x11_field(desk.wl(), /*through_xwayland=*/true);
  ASSERT_TRUE(x11_field.has_focus()) << dump(desk.wl().focused_window());
  const json second = desk.dictate();
  EXPECT_EQ(second.value("delivered", ""), "pasted") << second.dump() << "\n" << desk.app_log();
  EXPECT_TRUE(x11_field.shows(second.value("text", ""), 10s)) << x11_field.text();
  EXPECT_EQ(field.text(), "");
  EXPECT_NE(desk.app_log().find("paste keys go through xtest"), std::string::npos)
      << desk.app_log();
}

}  // namespace
}  // namespace quillet::testkit
