// The hotkeys on a Wayland desktop whose portal offers global shortcuts: the tests' portal on a
// private session bus records what it is asked and presses the shortcuts as its user would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/qt/portal_hotkeys.h"
#include "portal_rig.h"
#include "testkit.h"

namespace quillet::platform::qt {
namespace {

using namespace std::chrono_literals;
using Kind = HotkeyReport::Kind;
using Events = std::vector<std::pair<std::string, bool>>;
using Reports = std::vector<std::tuple<std::string, Kind, std::string>>;

testkit::PortalRig* rig = nullptr;

class PortalHotkeys : public ::testing::Test {
 protected:
  // One bus for the binary: the process's session-bus connection is made once.
  static void SetUpTestSuite() {
    rig = new testkit::PortalRig(QUILLET_TEST_PORTAL, {});
    setenv("DBUS_SESSION_BUS_ADDRESS", rig->bus_address().c_str(), 1);
    static int argc = 1;
    static char name[] = "portal_hotkeys_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }

  void SetUp() override { rig->clear_record(); }

  void open(std::chrono::milliseconds answer_wait = PORTAL_HOTKEY_ANSWER_WAIT) {
    auto g = open_portal_hotkey_grabber(
        [this](const std::string& a, bool pressed) { events_.emplace_back(a, pressed); },
        [this](const HotkeyReport& r) {
          reports_.emplace_back(r.accelerator, r.kind, r.reason);
          triggers_.push_back(r.trigger);
        },
        answer_wait);
    ASSERT_TRUE(g) << g.error();
    grabber_ = std::move(*g);
  }

  // Runs the event loop until `done` holds.
  template <class Predicate>
  bool spin_until(Predicate done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
  }

  Events events_;
  Reports reports_;
  std::vector<std::string> triggers_;
  std::unique_ptr<HotkeyGrabber> grabber_;
};

TEST(PortalTrigger, NamesTheCombinationAsTheDesktopsDo) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Space", "CTRL+space"},  {"Control+Shift+Space", "CTRL+SHIFT+space"},
      {"Alt+Super+K", "ALT+LOGO+k"},    {"Ctrl+F5", "CTRL+F5"},
      {"Shift+Page_Up", "SHIFT+Prior"}, {"Control+Nonsense", ""},
  };
  for (const auto& [accelerator, trigger] : cases) {
    EXPECT_EQ(portal_trigger(accelerator), trigger) << accelerator;
  }
}

TEST_F(PortalHotkeys, BindsBothTogetherAndHandsOnTheDesktopsPresses) {
  rig->restart_portal({});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(grabber_->grab("Control+Shift+W"));
  EXPECT_FALSE(grabber_->grab("ctrl+space")) << "the same combination twice";
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 4; })) << rig->record().size();
  EXPECT_EQ(reports_, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Shift+W", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Space", Kind::registered_again, ""},
                               {"Control+Shift+W", Kind::registered_again, ""}}));

  // One session, one binding with both: the desktop asks its user once.
  ASSERT_EQ(rig->calls("GlobalShortcuts.CreateSession").size(), 1U);
  const auto binds = rig->calls("GlobalShortcuts.BindShortcuts");
  ASSERT_EQ(binds.size(), 1U);
  const auto& shortcuts = binds[0]["shortcuts"];
  ASSERT_EQ(shortcuts.size(), 2U);
  EXPECT_EQ(shortcuts[0]["id"], "Control+Space");
  EXPECT_EQ(shortcuts[0]["preferred_trigger"], "CTRL+space");
  EXPECT_EQ(shortcuts[1]["id"], "Control+Shift+W");
  EXPECT_EQ(shortcuts[1]["preferred_trigger"], "CTRL+SHIFT+w");
  EXPECT_FALSE(shortcuts[0]["description"].get<std::string>().empty());

  ASSERT_EQ(rig->activate("Control+Shift+W"), 1);
  ASSERT_TRUE(spin_until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(events_, (Events{{"Control+Shift+W", true}, {"Control+Shift+W", false}}));

  // A new pair ends the old session; the desktop's presses of the old one reach nobody.
  events_.clear();
  reports_.clear();
  grabber_->ungrab_all();
  ASSERT_TRUE(grabber_->grab("Alt+F9"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  EXPECT_EQ(reports_, (Reports{{"Alt+F9", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Alt+F9", Kind::registered_again, ""}}));
  ASSERT_TRUE(rig->wait_calls("Session.Close", 1));
  EXPECT_EQ(rig->calls("Session.Close")[0]["session"], binds[0]["session"]);
  EXPECT_EQ(rig->activate("Control+Space"), 0);
  ASSERT_EQ(rig->activate("Alt+F9"), 1);
  ASSERT_TRUE(spin_until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(events_, (Events{{"Alt+F9", true}, {"Alt+F9", false}}));
}

// KDE Plasma 5.27 binds only what CreateSession's "shortcuts" option names, under the program
// and the session's token, and answers BindShortcuts with nothing bound.
TEST_F(PortalHotkeys, ADesktopThatBindsAsTheSessionIsMadeHoldsThemWithTheKeyItNames) {
  rig->restart_portal({"--bind-at-create"});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(grabber_->grab("Control+Shift+W"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 4; })) << rig->record().size();
  EXPECT_EQ(reports_, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Shift+W", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Space", Kind::registered_again, ""},
                               {"Control+Shift+W", Kind::registered_again, ""}}));
  EXPECT_EQ(triggers_[2], "CTRL+space");
  EXPECT_EQ(triggers_[3], "CTRL+SHIFT+w");
  // BindShortcuts would only have opened the desktop's settings.
  EXPECT_TRUE(rig->calls("GlobalShortcuts.BindShortcuts").empty());
  const auto created = rig->calls("GlobalShortcuts.CreateSession");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0]["shortcuts"], 2);
  ASSERT_EQ(rig->activate("Control+Space"), 1);
  ASSERT_TRUE(spin_until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(events_, (Events{{"Control+Space", true}, {"Control+Space", false}}));

  // A new pair asked for before the desktop answered the old one: the session on its way is
  // closed, and the new pair's, made under the same token, holds the new pair alone.
  const std::string session = created[0]["session"];
  grabber_->ungrab_all();
  ASSERT_TRUE(grabber_->grab("Alt+F9"));
  grabber_->ungrab_all();
  ASSERT_TRUE(grabber_->grab("Alt+F10"));
  reports_.clear();
  triggers_.clear();
  ASSERT_TRUE(spin_until([&] {
    return std::count(reports_.begin(), reports_.end(),
                      Reports::value_type{"Alt+F10", Kind::registered_again, ""}) == 1;
  })) << rig->record().size();
  EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                          [](const auto& r) { return std::get<0>(r) == "Alt+F9"; }),
            std::count(reports_.begin(), reports_.end(),
                       Reports::value_type{"Alt+F9", Kind::waiting, PORTAL_HOTKEY_WAITING}))
      << "Alt+F9 was given up before the desktop answered";
  const auto again = rig->calls("GlobalShortcuts.CreateSession");
  ASSERT_GE(again.size(), 2U);
  EXPECT_EQ(again.back()["session"], session) << "the token stays the same";
  EXPECT_EQ(rig->activate("Control+Space"), 0);
  EXPECT_EQ(rig->activate("Alt+F9"), 0);
  EXPECT_EQ(rig->activate("Alt+F10"), 1);
  // No CreateSession was refused for a session of that token still open.
  for (const auto& r : reports_) {
    EXPECT_NE(std::get<1>(r), Kind::failed) << std::get<0>(r) << ": " << std::get<2>(r);
  }
}

TEST_F(PortalHotkeys, ADesktopThatDoesNotAnswerIsNotWaitedForInTheStatusAndALateAnswerStillBinds) {
  rig->restart_portal({"--hold-bind"});
  open(std::chrono::milliseconds(300));
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  EXPECT_EQ(reports_, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Space", Kind::failed, PORTAL_HOTKEY_UNANSWERED}}));
  rig->answer();
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 3; }));
  EXPECT_EQ(reports_[2], (Reports::value_type{"Control+Space", Kind::registered_again, ""}));
  EXPECT_EQ(rig->activate("Control+Space"), 1);
}

TEST_F(PortalHotkeys, APortalThatStartsAnewIsAskedAgain) {
  rig->restart_portal({});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  ASSERT_EQ(std::get<1>(reports_[1]), Kind::registered_again);
  reports_.clear();
  rig->clear_record();
  // The portal service restarts: its sessions are gone, the new one binds them afresh.
  rig->restart_portal({});
  ASSERT_TRUE(spin_until([&] {
    return std::count(reports_.begin(), reports_.end(),
                      Reports::value_type{"Control+Space", Kind::registered_again, ""}) == 1;
  })) << reports_.size();
  EXPECT_EQ(std::get<1>(reports_[0]), Kind::lost);
  EXPECT_EQ(rig->calls("GlobalShortcuts.CreateSession").size(), 1U) << "on the new portal";
  ASSERT_EQ(rig->activate("Control+Space"), 1);
  ASSERT_TRUE(spin_until([&] { return events_.size() >= 2; }));
  EXPECT_EQ(events_, (Events{{"Control+Space", true}, {"Control+Space", false}}));
}

TEST_F(PortalHotkeys, TheDesktopEndingTheSessionTakesTheHotkeysAway) {
  rig->restart_portal({});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  reports_.clear();
  rig->close_sessions();
  ASSERT_TRUE(spin_until([&] { return !reports_.empty(); }));
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_EQ(std::get<1>(reports_[0]), Kind::lost);
  EXPECT_NE(std::get<2>(reports_[0]), "");
}

TEST_F(PortalHotkeys, SaysPlainlyWhenNothingCanBindAKey) {
  // A portal without global shortcuts (sway's, GNOME before 48): each combination fails with
  // the sentence that tells the user what to do instead.
  rig->restart_portal({"--no-global-shortcuts"});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(grabber_->grab("Control+Shift+W"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 4; }));
  EXPECT_EQ(reports_, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Shift+W", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Space", Kind::failed, WAYLAND_HOTKEY_UNAVAILABLE},
                               {"Control+Shift+W", Kind::failed, WAYLAND_HOTKEY_UNAVAILABLE}}));
  grabber_.reset();

  // No portal on the bus at all: the same, found out without waiting on the bus.
  rig->stop_portal();
  reports_.clear();
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  EXPECT_EQ(reports_, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING},
                               {"Control+Space", Kind::failed, WAYLAND_HOTKEY_UNAVAILABLE}}));
}

TEST_F(PortalHotkeys, ABusThatDoesNotAnswerNeverHoldsUpTheCaller) {
  // Opening and grabbing run on the window thread: they ask the bus nothing and wait for
  // nothing, and the status says "waiting" until the desktop answers.
  rig->restart_portal({});
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  rig->freeze_bus(true);
  open();
  const bool grabbed = grabber_ && grabber_->grab("Control+Space");
  const Reports seen = reports_;
  rig->freeze_bus(false);
  ASSERT_TRUE(grabbed);
  EXPECT_EQ(seen, (Reports{{"Control+Space", Kind::waiting, PORTAL_HOTKEY_WAITING}}));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  EXPECT_EQ(reports_[1], (Reports::value_type{"Control+Space", Kind::registered_again, ""}));
}

TEST_F(PortalHotkeys, AnAnswerThatBindsNothingIsAFailureThatSaysWhatToBind) {
  rig->restart_portal({"--bind-none"});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  EXPECT_EQ(reports_[1],
            (Reports::value_type{"Control+Space", Kind::failed, PORTAL_HOTKEY_UNBOUND}));
  EXPECT_EQ(rig->activate("Control+Space"), 0);
}

TEST_F(PortalHotkeys, ADeclinedBindingIsAFailure) {
  rig->restart_portal({"--decline"});
  open();
  ASSERT_TRUE(grabber_->grab("Control+Space"));
  ASSERT_TRUE(spin_until([&] { return reports_.size() >= 2; }));
  ASSERT_EQ(reports_.size(), 2U);
  EXPECT_EQ(std::get<1>(reports_[0]), Kind::waiting);
  EXPECT_EQ(std::get<1>(reports_[1]), Kind::failed);
  EXPECT_NE(std::get<2>(reports_[1]).find("declined"), std::string::npos)
      << std::get<2>(reports_[1]);
  EXPECT_EQ(rig->activate("Control+Space"), 0);
}

}  // namespace
}  // namespace quillet::platform::qt
