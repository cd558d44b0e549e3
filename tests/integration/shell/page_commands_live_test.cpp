// The page commands as the pages reach them: a real app on an X server of the test's own, the
// command table installed as its handler, calls made from the settings page's script, and the
// microphone test recording from a PulseAudio server of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/core.h"
#include "core/managed_core.h"
#include "pulse_rig.h"
#include "qt_app_harness.h"
#include "recorder/recorder_thread.h"
#include "runtime/channel.h"
#include "settings/settings.h"
#include "shell/page_commands.h"

namespace quillet::libtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::qt::WebWindow;
using platform::qt::test::evaluate;
using platform::qt::test::Harness;
using platform::qt::test::pump_until;
using platform::qt::test::wait_for_page;
using ::testing::HasSubstr;

Harness& h() {
  return Harness::get();
}

// The Core on the app's own handle, registered as the managed state, and the command table as
// the app's handler: what the setup step does.
void install(RecorderSender recorder) {
  const CoreHandle core = make_core(h().handle(), std::move(recorder), Settings{});
  register_managed_core(core);
  h().app->set_command_handler(make_page_command_handler(h().handle()));
}

json call(WebWindow& window, const std::string& command, const json& args = json::object()) {
  const auto r = evaluate(
      window, "window.__QUILLET__.invoke(" + json(command).dump() + ", " + args.dump() + ")");
  return r ? *r : json{{"ok", false}, {"error", "the page did not answer"}};
}

TEST(LivePageCommands, ThePagesReachTheTableThroughTheBridge) {
  auto [sender, receiver] = runtime::channel<RecorderCommand>();  // nothing records here
  install(std::move(sender));
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(settings));

  // The record reaches the page with its keys in field order, not sorted.
  const auto keys =
      evaluate(settings, "window.__QUILLET__.invoke('get_settings', {}).then(s => Object.keys(s))");
  ASSERT_TRUE(keys);
  json expected_keys = json::array();
  const nlohmann::ordered_json record = settings_to_json(Settings{});
  for (const auto& item : record.items()) {
    expected_keys.push_back(item.key());
  }
  EXPECT_EQ((*keys)["value"], expected_keys);

  const json rejected = call(settings, "history_delete");
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_THAT(rejected["error"].get<std::string>(), HasSubstr("history_delete"));
  EXPECT_THAT(rejected["error"].get<std::string>(), HasSubstr("\"id\""));
  EXPECT_EQ(call(settings, "get_setting")["error"], "unknown command: get_setting");
  EXPECT_EQ(call(settings, "dev_mcp_enabled"), (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(call(settings, "get_status")["value"]["phase"], "idle");

  // A window command reaches the real windows.
  EXPECT_EQ(call(settings, "open_history"), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(pump_until([] { return h().handle()->window_visible("history").value_or(false); }));
}

TEST(LivePageCommands, AMicrophoneTestDoesNotHoldUpAGetStatusSentAfterIt) {
  testkit::PulseRig pulse;
  auto recorder = start_recorder_thread();
  ASSERT_TRUE(recorder) << recorder.error();
  install(std::move(*recorder));
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(settings));

  const auto began = std::chrono::steady_clock::now();
  const auto outcome = evaluate(settings, R"((async () => {
    const q = window.__QUILLET__;
    const order = [];
    const mic = q.invoke('mic_test', {}).then(r => { order.push('mic_test'); return r; });
    const status = q.invoke('get_status', {}).then(r => { order.push('get_status'); return r; });
    return {order, mic: await mic, status: await status};
  })())");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome);
  ASSERT_EQ((*outcome)["ok"], true) << outcome->dump();
  const json& value = (*outcome)["value"];
  EXPECT_EQ(value["order"], (json{"get_status", "mic_test"}));
  EXPECT_TRUE(value["status"].contains("phase")) << value["status"].dump();
  EXPECT_EQ(value["mic"]["ok"], true) << value["mic"].dump();
  EXPECT_EQ(value["mic"]["level"], "silent");  // nobody speaks into the virtual microphone
  EXPECT_GE(took, 1500ms);
}

}  // namespace
}  // namespace quillet::libtest
