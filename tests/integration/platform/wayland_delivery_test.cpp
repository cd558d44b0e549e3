// The clipboard and the paste-key path in a Wayland session, against sway's own (the Wayland
// rig): what another program reads and sets with wl-paste and wl-copy, and which path the keys
// would take with and without the compositor's virtual keyboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "wayland_rig.h"

namespace quillet::testkit {
namespace {

using namespace std::chrono_literals;
using platform::Clipboard;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  // The reason names what each path lacked.
  EXPECT_THAT(
      none.error(),
      AllOf(StartsWith("no way to send the paste keys to the focused app: "),
            HasSubstr("the Wayland compositor offers no virtual keyboard "
                      "(zwp_virtual_keyboard_manager_v1)"),
            HasSubstr("/dev/uinput"),
            EndsWith("the keyboard focus is on no X11 window, and XTest reaches no other")));
}

}  // namespace
}  // namespace quillet::testkit
