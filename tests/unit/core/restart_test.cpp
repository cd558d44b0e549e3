// The restart: the stuck dictation is reset and the caller answered before the relaunch is asked
// for, the relaunch comes after the pause, and the new process is told to show its widget.

#include "core/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/recovery.h"
#include "core_rig.h"
#include "x11_rig.h"

namespace quillet::coretest {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Not;

bool restart_asked(const CoreRig& rig) {
  const auto calls = rig.bridge->calls();
  return std::find(calls.begin(), calls.end(), "restart") != calls.end();
}

TEST(Restart, ResetsARecordingAnswersAndRelaunchesAfterThePause) {
  testkit::ScopedEnv env(FORCE_SHOW_WIDGET_VAR, std::nullopt);
  CoreRig rig;
  ASSERT_EQ(rig.toggle().at("ok"), true);
  CapturedStderr err;

  const auto asked = Clock::now();
  const json reply = rig.run(restart_app(rig.core));
  EXPECT_EQ(reply, json({{"ok", true}, {"restarting", true}}));
  // Before the answer: the recording stopped and its entry marked for a retry.
  EXPECT_EQ(rig.core->phase(), Phase::idle);
  EXPECT_EQ(rig.only_entry().status, HistoryStatus::failed);
  EXPECT_EQ(rig.only_entry().error, std::string(INTERRUPTED_BY_RESET));
  EXPECT_FALSE(restart_asked(rig));

  ASSERT_TRUE(testkit::wait_until([&] { return restart_asked(rig); }, PATIENCE));
  EXPECT_GE(Clock::now() - asked, RESTART_APP_DELAY);
  // The new process shows its widget; this one's environment stays as it was.
  EXPECT_EQ(rig.bridge->restart_env(),
            (platform::EnvironmentAdditions{{FORCE_SHOW_WIDGET_VAR, "1"}}));
  EXPECT_EQ(std::getenv(FORCE_SHOW_WIDGET_VAR), nullptr);
  // The reset's own line first, then the restart's, the last one.
  EXPECT_THAT(err.take(), EndsWith("recovered from 'recording' (mic released: true)\n"
                                   "[quillet] restarting\n"));
}

TEST(Restart, TwoRequestsEachAskForTheRelaunchAndAnIdleCoreIsLeftAlone) {
  testkit::ScopedEnv env(FORCE_SHOW_WIDGET_VAR, "something else");
  CoreRig rig;
  CapturedStderr err;
  EXPECT_EQ(rig.run(restart_app(rig.core, 10ms)), json({{"ok", true}, {"restarting", true}}));
  EXPECT_EQ(rig.run(restart_app(rig.core, 10ms)), json({{"ok", true}, {"restarting", true}}));
  EXPECT_TRUE(rig.history().empty());
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto calls = rig.bridge->calls();
        return std::count(calls.begin(), calls.end(), "restart") == 2;
      },
      PATIENCE));
  EXPECT_EQ(rig.bridge->restart_env(),
            (platform::EnvironmentAdditions{{FORCE_SHOW_WIDGET_VAR, "1"}}));
  EXPECT_STREQ(std::getenv(FORCE_SHOW_WIDGET_VAR), "something else");
  // The first relaunch may come before the second reset's line.
  const std::string lines = err.take();
  std::size_t restarting = 0;
  for (auto at = lines.find("[quillet] restarting\n"); at != std::string::npos;
       at = lines.find("[quillet] restarting\n", at + 1)) {
    ++restarting;
  }
  EXPECT_EQ(restarting, 2u) << lines;
  EXPECT_THAT(rig.bridge->calls(), Not(Contains("exit 0")));
}

}  // namespace
}  // namespace quillet::coretest
