// The paste keys through the desktop portal's remote desktop, against the tests' portal on a
// private session bus: what the desktop is asked, the keys it is told to press, the restore
// token kept between sessions. Every test runs in a process of its own, so each starts with no
// session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "paste/deliver_text.h"
#include "platform/key_injector.h"
#include "platform/qt/portal_keyboard.h"
#include "portal_rig.h"
#include "testkit.h"
#include "wayland_rig.h"

namespace quillet {
namespace {

using Keys = std::vector<std::pair<int, int>>;

class PortalPaste : public ::testing::Test {
 protected:
  void start(std::vector<std::string> portal_args) {
    rig_ = std::make_unique<testkit::PortalRig>(QUILLET_TEST_PORTAL, std::move(portal_args));
    bus_.set("DBUS_SESSION_BUS_ADDRESS", rig_->bus_address());
    static int argc = 1;
    static char name[] = "portal_paste_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    // The bus connection hands out nothing until the main thread's event loop has turned once
    // after it was made, as the app's does.
    (void)QDBusConnection::sessionBus();
    QCoreApplication::processEvents();
  }

  Keys keys() const {
    Keys out;
    for (const auto& call : rig_->calls("RemoteDesktop.NotifyKeyboardKeysym")) {
      out.emplace_back(call["key"].get<int>(), call["state"].get<int>());
    }
    return out;
  }

  testkit::IsolatedUserDirs dirs_;
  testkit::ScopedEnv bus_;
  std::unique_ptr<testkit::PortalRig> rig_;
  std::unique_ptr<QCoreApplication> app_;
};

constexpr int CONTROL_L = 0xffe3;
constexpr int SHIFT_L = 0xffe1;
constexpr int V = 'v';

TEST_F(PortalPaste, PressesThePasteKeysInOneSessionAndKeepsItsRestoreToken) {
  start({});
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
  ASSERT_TRUE(inject_paste_keys(true, platform::qt::open_portal_key_sender));
  const Keys both = keys();
  ASSERT_EQ(both.size(), 4U + 6U);
  EXPECT_EQ(Keys(both.begin() + 4, both.end()),
            (Keys{{CONTROL_L, 1}, {SHIFT_L, 1}, {V, 1}, {V, 0}, {SHIFT_L, 0}, {CONTROL_L, 0}}));
  // The user was asked once: one session for both.
  EXPECT_EQ(rig_->calls("RemoteDesktop.CreateSession").size(), 1U);
  EXPECT_EQ(rig_->calls("RemoteDesktop.Start").size(), 1U);

  const auto selects = rig_->calls("RemoteDesktop.SelectDevices");
  ASSERT_EQ(selects.size(), 1U);
  EXPECT_EQ(selects[0]["options"]["types"], 1) << "the keyboard alone";
  EXPECT_EQ(selects[0]["options"]["persist_mode"], 2);
  EXPECT_FALSE(selects[0]["options"].contains("restore_token"));

  const auto token = platform::qt::remote_desktop_token_file();
  EXPECT_EQ(testkit::read_file(token), "token-1\n");
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The desktop restarts and forgets the session: that paste fails rather than pass for one, and
  // the next starts a new session with the kept token, so the user is not asked again.
  rig_->restart_portal({});
  const Status lost = inject_paste_keys(false, platform::qt::open_portal_key_sender);
  EXPECT_FALSE(lost);
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  const auto again = rig_->calls("RemoteDesktop.SelectDevices");
  ASSERT_EQ(again.size(), 2U);
  EXPECT_EQ(again[1]["options"]["restore_token"], "token-1");
  const Keys all = keys();
  ASSERT_EQ(all.size(), 10U + 4U);
  EXPECT_EQ(Keys(all.end() - 4, all.end()), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
}

TEST_F(PortalPaste, AnOlderPortalIsAskedForNoPersistence) {
  start({"--remote-desktop-version", "1"});
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  const auto selects = rig_->calls("RemoteDesktop.SelectDevices");
  ASSERT_EQ(selects.size(), 1U);
  EXPECT_FALSE(selects[0]["options"].contains("persist_mode"));
  EXPECT_FALSE(std::filesystem::exists(platform::qt::remote_desktop_token_file()));
}

TEST_F(PortalPaste, ADeclinedKeyboardFailsAndIsNotAskedAgain) {
  start({"--decline"});
  const Status declined = inject_paste_keys(false, platform::qt::open_portal_key_sender);
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("declined"), std::string::npos) << declined.error();
  EXPECT_FALSE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  EXPECT_EQ(rig_->calls("RemoteDesktop.Start").size(), 1U);
  EXPECT_TRUE(keys().empty());
}

TEST_F(PortalPaste, APortalWithoutRemoteDesktopGivesNoSender) {
  start({"--no-remote-desktop"});
  const auto sender = platform::qt::open_portal_key_sender();
  ASSERT_FALSE(sender);
  EXPECT_NE(sender.error().find("no remote desktop"), std::string::npos) << sender.error();
}

// On sway the chain of paste-key paths takes the compositor's virtual keyboard and leaves the
// portal alone; with the virtual keyboard hidden it takes the portal, which presses the keys.
TEST_F(PortalPaste, TheChainTakesThePortalOnlyWhereTheCompositorHasNoVirtualKeyboard) {
  testkit::WaylandRig sway;
  start({});
  platform::set_portal_key_opener(&platform::qt::open_portal_key_sender);
  ASSERT_TRUE(inject_paste_keys(false));
  EXPECT_EQ(rig_->calls("RemoteDesktop.CreateSession").size(), 0U);
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_VIRTUAL_KEYBOARD);

  testkit::ScopedEnv hidden("QUILLET_WAYLAND_IGNORE", "zwp_virtual_keyboard_manager_v1");
  ASSERT_TRUE(inject_paste_keys(false));
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_PORTAL);
  platform::set_portal_key_opener(nullptr);
}

}  // namespace
}  // namespace quillet
