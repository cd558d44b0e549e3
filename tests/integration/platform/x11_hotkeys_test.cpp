// System-wide hotkeys grabbed on the root window of a real X server and pressed with XTest
// (xdotool), as a person presses them in another application.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/linux/x11_hotkeys.h"
#include "x11_rig.h"

namespace quillet::platform::qt {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, bool>>;
using Kind = HotkeyReport::Kind;
using Reports = std::vector<std::tuple<std::string, Kind, std::string>>;

// Pressed after the keys under test: the server delivers in order, so once its release is in,
// everything the keys before it caused is in too, and nothing late can pass for nothing.
constexpr char SENTINEL[] = "Super+F12";

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = X11HotkeyGrabber::open(
        [this](const std::string& a, bool pressed) {
          std::lock_guard l(mutex_);
          events_.emplace_back(a, pressed);
        },
        [this](const HotkeyReport& r) {
          std::lock_guard l(mutex_);
          reports_.emplace_back(r.accelerator, r.kind, r.reason);
        });
    ASSERT_TRUE(g) << g.error();
    grabber_ = std::move(*g);
    grab_sentinel();
  }

  void grab_sentinel() { ASSERT_TRUE(grabber_->grab(SENTINEL)); }

  Events events() {
    std::lock_guard l(mutex_);
    return events_;
  }
  Reports reports() {
    std::lock_guard l(mutex_);
    return reports_;
  }
  // Every event of the keys pressed so far, and only those.
  Events drain() {
    key({"super+F12"});
    const Events::value_type released{SENTINEL, false};
    EXPECT_TRUE(testkit::wait_until(
        [&] {
          const auto e = events();
          return std::find(e.begin(), e.end(), released) != e.end();
        },
        10s));
    std::lock_guard l(mutex_);
    Events out;
    for (auto& e : std::exchange(events_, {})) {
      if (e.first != SENTINEL) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  void key(const std::vector<std::string>& args) {
    std::vector<std::string> all{"key", "--clearmodifiers"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(rig_.run_tool("xdotool", all));
  }

  testkit::X11Rig rig_{testkit::X11Rig::Options{false}};
  std::unique_ptr<X11HotkeyGrabber> grabber_;
  std::mutex mutex_;
  Events events_;
  Reports reports_;
};

TEST_F(Hotkeys, APressAndItsReleaseAreReportedWhateverTheLockKeys) {
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(grabber_->grab("Alt+Page_up"));
  ASSERT_TRUE(grabber_->grab("Super+K"));
  key({"ctrl+space"});
  EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}}));
  key({"alt+Prior"});
  key({"super+k"});
  EXPECT_EQ(
      drain(),
      (Events{
          {"Alt+Page_up", true}, {"Alt+Page_up", false}, {"Super+K", true}, {"Super+K", false}}));
  // Shift is part of the combination: Control+Shift+Space is another hotkey.
  key({"ctrl+shift+space"});
  EXPECT_EQ(drain(), Events{});
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    rig_.run_tool("xdotool", {"key", lock});
    key({"ctrl+space"});
    EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}})) << lock;
    rig_.run_tool("xdotool", {"key", lock});
  }
}

TEST_F(Hotkeys, AHeldHotkeyIsOnePressAndOneReleaseThroughAutoRepeat) {
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(rig_.run_tool("xdotool", {"keydown", "ctrl+space"}));
  // Well past the server's auto-repeat delay (660 ms) at its 25 repeats a second.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(rig_.run_tool("xdotool", {"keyup", "space"}));
  ASSERT_TRUE(rig_.run_tool("xdotool", {"keyup", "ctrl"}));
  EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}}));
}

TEST_F(Hotkeys, ACombinationAnotherClientHoldsFailsWithAReason) {
  xcb_connection_t* other = xcb_connect(rig_.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
  xcb_keycode_t* space = xcb_key_symbols_get_keycode(symbols, 0x20);
  ASSERT_NE(space, nullptr);
  auto* error = xcb_request_check(
      other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
                                  space[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);
  std::free(space);
  xcb_key_symbols_free(symbols);

  const auto taken = grabber_->grab("Control+Shift+Space");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Control+Shift+Space is already taken by another application");
  // What failed left nothing behind, and other combinations still work.
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  key({"ctrl+space"});
  EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}}));
  xcb_disconnect(other);
  // Once the other client is gone, the combination can be had.
  EXPECT_TRUE(testkit::wait_until([&] { return grabber_->grab("Control+Shift+Space").ok(); }, 10s));
}

TEST_F(Hotkeys, TextsThatDoNotParseOrRepeatAGrabFailAndUngrabbingStopsTheReports) {
  const auto bad = grabber_->grab("Control+Spacebar");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "hotkey \"Control+Spacebar\": unknown key \"Spacebar\"");
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  const auto twice = grabber_->grab("ctrl+space");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "ctrl+space is already registered");
  grabber_->ungrab_all();
  grab_sentinel();
  key({"ctrl+space"});
  EXPECT_EQ(drain(), Events{});
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  key({"ctrl+space"});
  EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}}));
}

TEST_F(Hotkeys, AServerThatRestartsHasEveryCombinationGrabbedAgainAndSaysSo) {
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  rig_.stop_server();
  const std::string lost = "lost the connection to the X display \"" + rig_.display() + "\"";
  const Reports lost_both{{SENTINEL, Kind::lost, lost}, {"Control+Space", Kind::lost, lost}};
  ASSERT_TRUE(testkit::wait_until([&] { return reports().size() >= 2; }, 10s));
  EXPECT_EQ(reports(), lost_both);
  // While the display is gone a new combination fails for that reason, not for the layout.
  const auto meanwhile = grabber_->grab("Alt+W");
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), "Alt+W: " + lost);

  rig_.start_server_again();
  ASSERT_TRUE(testkit::wait_until([&] { return reports().size() >= 4; }, 30s));
  Reports expected = lost_both;
  expected.emplace_back(SENTINEL, Kind::registered_again, "");
  expected.emplace_back("Control+Space", Kind::registered_again, "");
  EXPECT_EQ(reports(), expected);
  // The new server delivers the presses, and the grabber still knows what it holds.
  key({"ctrl+space"});
  EXPECT_EQ(drain(), (Events{{"Control+Space", true}, {"Control+Space", false}}));
  const auto twice = grabber_->grab("Control+Space");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Control+Space is already registered");
  EXPECT_TRUE(grabber_->grab("Alt+W"));
}

TEST(HotkeysWithoutDisplay, OpeningSaysWhy) {
  testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
  const auto g = X11HotkeyGrabber::open(nullptr);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "global hotkeys need an X display, and DISPLAY is not set");
}

}  // namespace
}  // namespace quillet::platform::qt
