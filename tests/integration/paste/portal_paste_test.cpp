// The paste keys through the desktop portal's remote desktop, against the tests' portal on a
// private session bus: what the desktop is asked, the keys it is told to press, the restore
// token kept between sessions. Each test starts the portal anew, so each starts with no session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "paste/deliver_text.h"
#include "platform/portal_keys.h"
#include "platform/qt/portal_keyboard.h"
#include "portal_rig.h"
#include "testkit.h"

namespace quillet {
namespace {

using Keys = std::vector<std::pair<int, int>>;

testkit::PortalRig* rig = nullptr;

// One bus for the binary until a test restarts it; each test starts the portal anew, which also
// ends the session an earlier test left.
class PortalPaste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = new testkit::PortalRig(QUILLET_TEST_PORTAL, {}, false);
    setenv("DBUS_SESSION_BUS_ADDRESS", rig->bus_address().c_str(), 1);
    static int argc = 1;
    static char name[] = "portal_paste_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The bus connection hands out nothing until the main thread's event loop has turned once
    // after it was made, as the app's does.
    (void)QDBusConnection::sessionBus();
    QCoreApplication::processEvents();
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }

  void start(const std::vector<std::string>& portal_args) {
    rig->clear_record();
    rig->restart_portal(portal_args);
  }

  Keys keys() const {
    Keys out;
    for (const auto& call : rig->calls("RemoteDesktop.NotifyKeyboardKeysym")) {
      out.emplace_back(call["key"].get<int>(), call["state"].get<int>());
    }
    return out;
  }

  testkit::IsolatedUserDirs dirs_;
};

constexpr int CONTROL_L = 0xffe3;
constexpr int SHIFT_L = 0xffe1;
constexpr int V = 'v';

TEST_F(PortalPaste, PressesThePasteKeysInOneSessionAndKeepsItsRestoreToken) {
  start({});
  // A link planted at the token's temporary name is not written through.
  const auto planted = platform::qt::remote_desktop_token_file().string() + ".tmp";
  const auto outside = dirs_.root() / "outside";
  testkit::write_file(outside, "theirs");
  std::filesystem::create_directories(std::filesystem::path(planted).parent_path());
  std::filesystem::create_symlink(outside, planted);
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
  ASSERT_TRUE(inject_paste_keys(true, platform::qt::open_portal_key_sender));
  const Keys both = keys();
  ASSERT_EQ(both.size(), 4U + 6U);
  EXPECT_EQ(Keys(both.begin() + 4, both.end()),
            (Keys{{CONTROL_L, 1}, {SHIFT_L, 1}, {V, 1}, {V, 0}, {SHIFT_L, 0}, {CONTROL_L, 0}}));
  // The user was asked once: one session for both.
  EXPECT_EQ(rig->calls("RemoteDesktop.CreateSession").size(), 1U);
  EXPECT_EQ(rig->calls("RemoteDesktop.Start").size(), 1U);

  const auto selects = rig->calls("RemoteDesktop.SelectDevices");
  ASSERT_EQ(selects.size(), 1U);
  EXPECT_EQ(selects[0]["options"]["types"], 1) << "the keyboard alone";
  EXPECT_EQ(selects[0]["options"]["persist_mode"], 2);
  EXPECT_FALSE(selects[0]["options"].contains("restore_token"));

  const auto token = platform::qt::remote_desktop_token_file();
  EXPECT_EQ(testkit::read_file(token), "token-1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(token.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(testkit::read_file(outside), "theirs");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));

  // The desktop restarts and its portal knows no session: the next paste starts a new one with
  // the kept token, so the user is not asked again.
  rig->restart_portal({});
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  const auto again = rig->calls("RemoteDesktop.SelectDevices");
  ASSERT_EQ(again.size(), 2U);
  EXPECT_EQ(again[1]["options"]["restore_token"], "token-1");
  const Keys all = keys();
  ASSERT_EQ(all.size(), 10U + 4U);
  EXPECT_EQ(Keys(all.end() - 4, all.end()), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
}

TEST_F(PortalPaste, TheChainTakesThePortalWhereTheCompositorHasNoVirtualKeyboard) {
  start({});
  testkit::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  session.set("WAYLAND_DISPLAY", "no-compositor-here");
  session.set("DISPLAY", std::nullopt);
  // Before the framework installs the portal's keyboard the chain has nothing that reaches the
  // focused app: the paste fails, no key went out.
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_NONE);
  EXPECT_FALSE(inject_paste_keys(false));
  EXPECT_TRUE(keys().empty());

  platform::install_portal_keyboard(
      {platform::qt::open_portal_key_sender, platform::qt::portal_keyboard_ready});
  ASSERT_TRUE(inject_paste_keys(false));
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
  EXPECT_EQ(platform::paste_key_path(), platform::PASTE_PATH_PORTAL);
  platform::install_portal_keyboard({});
}

TEST_F(PortalPaste, AnOlderPortalIsAskedForNoPersistence) {
  start({"--remote-desktop-version", "1"});
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  const auto selects = rig->calls("RemoteDesktop.SelectDevices");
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
  EXPECT_EQ(rig->calls("RemoteDesktop.Start").size(), 1U);
  EXPECT_TRUE(keys().empty());
}

// GNOME opens its dialog when the session is asked for, and keeps it open until the user
// answers: asked at start, the dialog is there before the first dictation, and a paste while it
// waits is copied at once, never after a long wait.
TEST_F(PortalPaste, AskedAtStartAPasteBeforeTheAnswerIsCopiedAtOnce) {
  start({"--hold-start"});
  platform::qt::ask_portal_keyboard_early();
  ASSERT_TRUE(rig->wait_calls("RemoteDesktop.Start", 1));
  EXPECT_TRUE(platform::qt::portal_keyboard_waiting());
  const auto before = std::chrono::steady_clock::now();
  const Status pending = inject_paste_keys(false, platform::qt::open_portal_key_sender);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), platform::qt::PORTAL_CONFIRM_PENDING);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the paste waited for the user";
  EXPECT_TRUE(keys().empty());

  // The user allows it: the session asked for at start carries the pastes, no second one.
  rig->answer();
  ASSERT_TRUE(testkit::wait_until([] { return platform::qt::portal_keyboard_ready(); },
                                  std::chrono::seconds(10)));
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
  EXPECT_EQ(rig->calls("RemoteDesktop.CreateSession").size(), 1U);

  // The desktop ends the session: it is asked for again at once, not at the next paste.
  rig->close_sessions();
  ASSERT_TRUE(rig->wait_calls("RemoteDesktop.Start", 2));
  EXPECT_EQ(rig->calls("RemoteDesktop.CreateSession").size(), 2U);
  rig->answer();
  ASSERT_TRUE(testkit::wait_until([] { return platform::qt::portal_keyboard_ready(); },
                                  std::chrono::seconds(10)));
}

TEST_F(PortalPaste, APortalWithoutRemoteDesktopGivesNoSender) {
  start({"--no-remote-desktop"});
  const auto sender = platform::qt::open_portal_key_sender();
  ASSERT_FALSE(sender);
  EXPECT_NE(sender.error().find("no remote desktop"), std::string::npos) << sender.error();
}

TEST_F(PortalPaste, ABusThatRestartsIsTalkedToAnew) {
  start({});
  ASSERT_TRUE(inject_paste_keys(false, platform::qt::open_portal_key_sender));
  // The desktop's bus goes away and a new one comes up, with the portal on it.
  delete rig;
  rig = new testkit::PortalRig(QUILLET_TEST_PORTAL, {});
  setenv("DBUS_SESSION_BUS_ADDRESS", rig->bus_address().c_str(), 1);
  const Status pasted = inject_paste_keys(false, platform::qt::open_portal_key_sender);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(rig->calls("RemoteDesktop.Start").size(), 1U);
  EXPECT_EQ(keys(), (Keys{{CONTROL_L, 1}, {V, 1}, {V, 0}, {CONTROL_L, 0}}));
}

}  // namespace
}  // namespace quillet
