// The clipboard and the paste-key path in a Wayland session, against sway's own (the Wayland
// rig): what another program reads and sets with wl-paste and wl-copy, and which path the keys
// would take with and without the compositor's virtual keyboard.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "wayland_rig.h"

namespace quillet::testkit {
namespace {

using namespace std::chrono_literals;
using platform::Clipboard;

TEST(WaylandClipboard, OurTextReachesOtherProgramsAndTheirsReachesUs) {
  WaylandRig rig;
  // Nothing is on a new desktop's clipboard.
  auto empty = Clipboard::instance().text();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, std::nullopt);

  const std::string accented = "Grüße — ein Satz";
  ASSERT_TRUE(Clipboard::instance().set_text(accented));
  EXPECT_EQ(rig.clipboard(), accented);
  // Larger than a pipe holds: the paste is served in pieces while we go on answering others.
  std::string large;
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) {
    large += "line " + std::to_string(i) + " of a long dictation\n";
  }
  ASSERT_TRUE(Clipboard::instance().set_text(large));
  EXPECT_EQ(rig.clipboard(), large);
  auto ours = Clipboard::instance().text();
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, large);

  // Another program takes the clipboard: we read its text, and no longer serve ours.
  auto holder = rig.hold_clipboard("copied in another program");
  auto theirs = Clipboard::instance().text();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(*theirs, "copied in another program");
}

TEST(WaylandClipboard, EveryTypeOfAnotherProgramsSelectionComesBackAndItsReadersAreCounted) {
  WaylandRig rig;
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR not really an image", 29);
  auto holder = rig.hold_clipboard(image, "image/png");
  auto saved = Clipboard::instance().contents();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->has_value());
  ASSERT_EQ((*saved)->formats.size(), 1u);
  EXPECT_EQ((*saved)->formats[0].name, "image/png");
  EXPECT_EQ((*saved)->formats[0].data, image);

  ASSERT_TRUE(Clipboard::instance().set_text("dictated"));
  // A program that pastes asks us; one that asked before the mark does not count.
  EXPECT_EQ(rig.clipboard(), "dictated");
  const auto mark = Clipboard::instance().request_mark();
  const auto anyone = [](std::uint32_t) { return true; };
  EXPECT_FALSE(Clipboard::instance().await_request(mark, anyone, 200ms));
  EXPECT_EQ(rig.clipboard(), "dictated");
  EXPECT_TRUE(Clipboard::instance().await_request(mark, anyone, 0ms));

  ASSERT_TRUE(Clipboard::instance().set_contents(**saved));
  EXPECT_EQ(rig.clipboard("image/png"), image);
}

TEST(WaylandPasteKeys, TheVirtualKeyboardIsTheFirstPathAndWithoutItNothingReachesAWaylandWindow) {
  WaylandRig rig;
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_VIRTUAL_KEYBOARD);
  auto sender = platform::open_key_sender();
  ASSERT_TRUE(sender) << sender.error();

  // Without it, XTest is left; with no XWayland window focused, it reaches nothing either.
  ScopedEnv hidden("QUILLET_WAYLAND_IGNORE", "zwp_virtual_keyboard_manager_v1");
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_NONE);
  auto none = platform::open_key_sender();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no way to send the paste keys to the focused app: the Wayland compositor offers no "
            "virtual keyboard (zwp_virtual_keyboard_manager_v1); /dev/uinput: No such file or "
            "directory; the keyboard focus is on no X11 window, and XTest reaches no other");
}

}  // namespace
}  // namespace quillet::testkit
