// The real page command table end to end: the dispatcher over a Core with a recording app bridge,
// a scripted recorder thread and isolated user folders.

#include "shell/page_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/managed_core.h"
#include "core/status.h"
#include "core_rig.h"
#include "engine/setup_lock.h"
#include "history/app_handle.h"
#include "history/history_format.h"
#include "history/history_store.h"
#include "reply_probe.h"
#include "runtime/channel.h"
#include "settings/settings.h"
#include "testkit.h"

namespace quillet::libtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using coretest::CoreRig;
using coretest::Gate;
using nlohmann::json;
using platform::qt::CommandRequest;
using ::testing::HasSubstr;

// History saves announce themselves through the process-wide handle, filled once per process.
testkit::RecordingAppBridge& history_events() {
  // A function-local static runs this once, at the first call, however many tests use it. The
  // bridge then lives as long as the process, so its events pile up across tests.
  static const auto bridge = [] {
    auto b = std::make_shared<testkit::RecordingAppBridge>();
    APP_HANDLE.set(b);
    return b;
  }();
  return *bridge;
}

// Counts the events of the whole process so far, and only those sent to every window ("*"). A test
// has to take a count first and compare the difference.
std::size_t history_event_count() {
  const auto emitted = history_events().emitted();
  return static_cast<std::size_t>(std::count_if(emitted.begin(), emitted.end(), [](const auto& e) {
    return e.event == "ql-history" && e.target == "*";
  }));
}

class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() {
    (void)history_events();
    CommandEnvironment env;
    env.app = rig_.bridge;
    // Copies the core's handle into the function instead of capturing the fixture, so the handler
    // keeps the core alive by itself.
    env.core = [core = rig_.core] { return core; };
    env.runtime = &rig_.rt;
    // The environment holds a plain pointer to the rig's runtime. handler_ is declared after rig_
    // and so is destroyed before it, which keeps that pointer valid for the handler's whole life.
    handler_ = make_command_handler(page_command_table(), std::move(env));
  }

  // Sends the call as the framework would and waits for its answer.
  Answer call(const std::string& name, json args = json::object(),
              const std::string& window = "settings") {
    // Unlike invoke_handler alone, the complete handler also answers names it does not know, so
    // this may be used with any name.
    ReplyProbe probe(name);
    handler_(CommandRequest{window, name, std::move(args)}, probe.reply());
    return probe.wait();
  }

  static Entry entry(std::string id, std::optional<std::string> audio = std::nullopt) {
    Entry e;
    e.id = id;
    // The id has to be a decimal number, or std::stoull throws. It doubles as the time:
    // entry("2000") has atMs 2000 and the text "text of 2000", so a larger id is a newer entry.
    e.atMs = std::stoull(id);
    e.status = HistoryStatus::done;
    e.text = "text of " + id;
    e.audio = std::move(audio);
    return e;
  }

  // Writes the file directly, so a test can start from lists such as one with the same id twice.
  void write_history(const std::vector<Entry>& entries) {
    testkit::write_file(history_file_path(), history_file_text(entries));
  }

  CoreRig rig_;
  platform::qt::CommandHandler handler_;
};

TEST_F(PageCommandsTest, TheTableHoldsTheFortyCommandsThirteenOfThemTasks) {
  const std::set<std::string> names = {"ui_toggle",
                                       "recover_now",
                                       "get_status",
                                       "setup_stt",
                                       "setup_state",
                                       "reopen_windows",
                                       "get_history",
                                       "history_delete",
                                       "history_clear",
                                       "history_retry",
                                       "history_deliver",
                                       "history_reveal",
                                       "history_export",
                                       "get_settings",
                                       "set_settings",
                                       "open_settings",
                                       "open_history",
                                       "widget_show",
                                       "widget_hide",
                                       "widget_toggle_visibility",
                                       "widget_expand",
                                       "widget_collapse",
                                       "save_widget_position",
                                       "reset_widget_position",
                                       "models_overview",
                                       "model_download",
                                       "model_delete",
                                       "prefetch_model",
                                       "open_model_docs",
                                       "cleanup_overview",
                                       "cleanup_model_download",
                                       "cleanup_model_delete",
                                       "list_input_devices",
                                       "mic_test",
                                       "get_autostart",
                                       "set_autostart",
                                       "restart_app",
                                       "diagnostics",
                                       "diagnostics_report",
                                       "dev_mcp_enabled"};
  const std::set<std::string> tasks = {"ui_toggle",         "recover_now",     "set_settings",
                                       "history_retry",     "history_deliver", "history_reveal",
                                       "history_export",    "prefetch_model",  "open_model_docs",
                                       "mic_test",          "restart_app",     "list_input_devices",
                                       "diagnostics_report"};
  // Guards the list above: a name typed twice would collapse in the set and leave fewer than 40.
  ASSERT_EQ(names.size(), 40u);
  std::set<std::string> listed, listed_tasks, optional;
  for (const CommandRow& row : page_command_table().rows()) {
    listed.insert(row.name);
    if (row.runs == CommandRuns::task) {
      listed_tasks.insert(row.name);
    }
    for (const ArgSpec& arg : row.args) {
      if (arg.optional) {
        // Joins command and key, as in "history_deliver.raw", so one set comparison covers both
        // which commands have optional arguments and which ones they are.
        optional.insert(row.name + "." + arg.key);
      }
    }
  }
  // The number of rows is checked apart from the names, because a set would hide a row listed
  // twice.
  EXPECT_EQ(page_command_table().rows().size(), 40u);
  EXPECT_EQ(listed, names);
  EXPECT_EQ(listed_tasks, tasks);
  EXPECT_EQ(optional, (std::set<std::string>{"history_deliver.raw", "widget_expand.surface"}));

  // A near miss of a real name is no command at all, and runs nothing.
  for (const std::string name : {"get_setting", "Get_settings", "get_settings "}) {
    const Answer answer = call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.rejection(), "unknown command: " + name);
  }
  // Every call in this test was a near miss, so an event here would mean that one of them had
  // reached a body.
  EXPECT_TRUE(rig_.bridge->emitted().empty());
}

TEST_F(PageCommandsTest, GetSettingsAnswersTheLiveRecordInFieldOrder) {
  const Answer first = call("get_settings");
  ASSERT_TRUE(first.ok);
  // Compares text with text, because a parsed json value sorts its keys and could not show the
  // field order.
  EXPECT_EQ(first.text, serialize_settings(Settings{}));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(first.text.rfind("{\"shortcut\":\"<Control>space\",\"autoPaste\":true,", 0), 0u);

  // Changes the core directly, without set_settings, to show that the command reads the live
  // record and not a copy made when the handler was built.
  rig_.core->write_settings([](Settings& s) {
    s.widgetX = -20;
    s.model = "base.en";
  });
  const Answer changed = call("get_settings");
  EXPECT_EQ(changed.text, serialize_settings(rig_.core->settings()));
  EXPECT_EQ(changed.value["widgetX"], -20);
  // An unset position is written as null and not left out, so the record keeps its 27 keys
  // whatever their values.
  EXPECT_EQ(changed.value["widgetY"], nullptr);
  EXPECT_EQ(changed.value.size(), 27u);
}

// Asks three times, with a key the command does not take, and then checks that no event went out
// and that the sequence number is still 0. A page may therefore poll the status freely.
TEST_F(PageCommandsTest, GetStatusIsTheStatusObjectAndChangesNothing) {
  for (int i = 0; i < 3; ++i) {
    const Answer status = call("get_status", {{"x", 1}}, "widget");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value, status_json(*rig_.core));
    EXPECT_EQ(status.value["phase"], "idle");
  }
  EXPECT_TRUE(rig_.bridge->emitted().empty());
  EXPECT_EQ(rig_.core->state_seq.load(), 0u);
  EXPECT_EQ(call("dev_mcp_enabled").value, json(false));
}

TEST_F(PageCommandsTest, HistoryDeleteRemovesTheOlderOfTwoEqualIdsWithItsRecording) {
  const fs::path audio = rig_.audio_dir();
  fs::create_directories(audio);
  // "1000.raw" is named by no entry. It is here to show that deleting the entry takes this file
  // along with "1000.wav".
  for (const char* name : {"1000.wav", "1000.raw", "2000.wav", "3000.wav"}) {
    testkit::write_file(audio / name, "RIFF");
  }
  // A damaged file can list one id twice; only the first one goes.
  write_history({entry("1000", "1000.wav"), entry("2000", "2000.wav"), entry("1000", "3000.wav"),
                 entry("4000")});
  // The text and the event count are taken after the set-up, so every later comparison measures
  // the commands alone.
  const std::string before = testkit::read_file(history_file_path());
  const std::size_t events = history_event_count();

  // Rejected before anything is read or written.
  const Answer missing = call("history_delete", json::object(), "history");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.rejection(), HasSubstr("\"id\""));
  EXPECT_THAT(missing.rejection(), HasSubstr("history_delete"));
  EXPECT_EQ(testkit::read_file(history_file_path()), before);
  EXPECT_EQ(history_event_count(), events);

  // An unknown id rewrites the same entries and still announces the save.
  EXPECT_EQ(call("history_delete", {{"id", "999"}}, "history").value, json());
  // One more event although no entry matched: the save happens either way, so an event does not
  // prove that something was removed.
  EXPECT_EQ(history_event_count(), events + 1);
  EXPECT_EQ(load_history().size(), 4u);

  EXPECT_EQ(call("history_delete", {{"id", "1000"}}, "history").value, json());
  std::vector<std::string> left;
  for (const Entry& e : load_history()) {
    left.push_back(e.id + ":" + e.audio.value_or("-"));
  }
  // The first "1000" in the file is gone and the second keeps its place and its "3000.wav". An
  // entry without audio shows as "-", which keeps it apart from one whose file name is merely
  // wrong.
  EXPECT_EQ(left, (std::vector<std::string>{"2000:2000.wav", "1000:3000.wav", "4000:-"}));
  EXPECT_FALSE(fs::exists(audio / "1000.wav"));
  EXPECT_FALSE(fs::exists(audio / "1000.raw"));
  EXPECT_TRUE(fs::exists(audio / "3000.wav"));

  // An entry without a recording goes without touching any file.
  EXPECT_EQ(call("history_delete", {{"id", "4000"}}, "history").value, json());
  EXPECT_EQ(load_history().size(), 2u);
  EXPECT_TRUE(fs::exists(audio / "2000.wav"));
  // Three saves since the baseline: the unknown id, "1000" and "4000". The rejected call added
  // none.
  EXPECT_EQ(history_event_count(), events + 3);
}

TEST_F(PageCommandsTest, GetHistoryListsNewestFirstInFieldOrder) {
  write_history({entry("1000"), entry("2000")});
  const Answer answer = call("get_history", json::object(), "history");
  ASSERT_TRUE(answer.ok);
  // Has to stop the test on failure, since the next line indexes the array.
  ASSERT_EQ(answer.value.size(), 2u);
  EXPECT_EQ(answer.value[0]["id"], "2000");
  // Looks only at the start of the text: "2000" was written last in the file and comes first in
  // the answer, with the keys in field order.
  EXPECT_EQ(answer.text.rfind(R"([{"id":"2000","atMs":2000,"status":"done","seconds":0,)", 0), 0u);
}

// The same command is sent twice and the phase decides what it does: from idle it starts
// recording, from recording it stops and answers with the text. The history then holds exactly one
// finished entry.
TEST_F(PageCommandsTest, UiToggleStartsAndThenStopsADictation) {
  const Answer start = call("ui_toggle", json::object(), "widget");
  ASSERT_TRUE(start.ok);
  EXPECT_EQ(start.value, (json{{"ok", true}, {"phase", "recording"}}));
  EXPECT_EQ(call("get_status", json::object(), "widget").value["phase"], "recording");

  const Answer stop = call("ui_toggle", json::object(), "widget");
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.value["ok"], true);
  EXPECT_EQ(stop.value["text"], "hello world");
  EXPECT_EQ(rig_.only_entry().status, HistoryStatus::done);
}

TEST_F(PageCommandsTest, ASlowMicrophoneTestDoesNotDelayALaterGetStatus) {
  // Shared between the test and the recorder's script, as both use it from different threads and
  // neither is sure to finish last.
  auto gate = std::make_shared<Gate>();
  rig_.recorder.script([&](auto& s) { s.start_gate = gate; });

  ReplyProbe mic("mic_test");
  handler_(CommandRequest{"settings", "mic_test", json::object()}, mic.reply());
  ASSERT_TRUE(gate->wait_arrived());  // the test holds the recorder's start

  ReplyProbe status("get_status");
  handler_(CommandRequest{"widget", "get_status", json::object()}, status.reply());
  // Checked without waiting, because a window command has to answer inside the handler call. It
  // also protects the dereference below.
  ASSERT_TRUE(status.answered());
  // The running microphone test shows as "busy", so a page can tell it from a dictation, which
  // shows as "recording".
  EXPECT_EQ(status.answer()->value["phase"], "busy");
  EXPECT_FALSE(mic.answered());

  // The gate has to open before mic.wait(), since the microphone test cannot finish while its
  // start is held.
  gate->open();
  const Answer done = mic.wait();
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.value["ok"], true);
  // A second test while nothing is recorded answers in the ok-false form, not as a failure.
  rig_.core->set_phase(Phase::recording);
  const Answer busy = call("mic_test");
  EXPECT_TRUE(busy.ok);
  EXPECT_EQ(busy.value, (json{{"error", "dictation is in progress — try again when it is idle"},
                              {"ok", false}}));
  rig_.core->set_phase(Phase::idle);
}

TEST_F(PageCommandsTest, RestartAppAnswersFirstAndRelaunchesAMomentLater) {
  testkit::ScopedEnv env("QUILLET_FORCE_SHOW_WIDGET", std::nullopt);
  coretest::CapturedStderr err;
  // Taken before the call, so the time measured below includes the command itself.
  const auto asked = std::chrono::steady_clock::now();
  const Answer answer = call("restart_app");
  EXPECT_EQ(answer.value, (json{{"ok", true}, {"restarting", true}}));
  const auto restarts = [&] {
    const auto calls = rig_.bridge->calls();
    return std::count(calls.begin(), calls.end(), "restart");
  };
  // The answer has arrived and nothing has restarted yet, which is the order the page needs in
  // order to receive its reply at all.
  EXPECT_EQ(restarts(), 0);
  // Polls every 10 ms up to a limit, so a relaunch that never comes ends in a failed check below
  // and not in an endless loop.
  while (restarts() == 0 && std::chrono::steady_clock::now() - asked < coretest::PATIENCE) {
    std::this_thread::sleep_for(10ms);
  }
  // Only a lower bound, since a busy machine may make the delay longer but not shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
  EXPECT_EQ(restarts(), 1);
  EXPECT_THAT(err.take(), HasSubstr("[quillet] restarting"));
}

// Both writes are made twice: turning on what is on, or off what is off, is no error and gives the
// same answer. The reads before, between and after confirm that the state was really changed.
TEST_F(PageCommandsTest, AutostartIsWhatTheSystemReportsAfterTheWrite) {
  EXPECT_EQ(call("get_autostart").value, json(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value, json(true));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value, json(true));
  EXPECT_EQ(call("get_autostart").value, json(true));
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value, json(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value, json(false));
  EXPECT_EQ(call("get_autostart").value, json(false));
}

TEST_F(PageCommandsTest, WindowCommandsReachTheWindowsAndTheWidgetsSettings) {
  coretest::CapturedStderr err;  // the rebuild's line
  fs::path settings_file = config_dir() / "settings.json";
  // Hidden first, so that widget_show has something to change and the check on widgetHidden means
  // something.
  rig_.core->write_settings([](Settings& s) { s.widgetHidden = true; });

  // Keys a command does not take change nothing.
  const Answer shown = call("widget_show", {{"x", 1}}, "widget");
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.value["ok"], true);
  EXPECT_EQ(shown.value["visible"], true);
  EXPECT_FALSE(rig_.core->settings().widgetHidden);

  // A position that is not a whole number saves nothing.
  fs::remove(settings_file);
  ASSERT_TRUE(rig_.bridge->set_window_position("widget", {1000, 500}));
  EXPECT_THAT(call("save_widget_position", {{"x", 10.5}, {"y", 1}}, "widget").rejection(),
              HasSubstr("\"x\""));
  EXPECT_THAT(call("save_widget_position", {{"x", 10}}, "widget").rejection(), HasSubstr("\"y\""));
  EXPECT_FALSE(fs::exists(settings_file));
  EXPECT_EQ(rig_.core->settings().widgetX, std::nullopt);
  EXPECT_EQ(call("save_widget_position", {{"x", 10}, {"y", 20}}, "widget").value, json());
  // Checks that a position is stored and, below, that the file and the core agree on it. It does
  // not claim that the stored number is the 10 that was sent.
  EXPECT_TRUE(rig_.core->settings().widgetX.has_value());
  EXPECT_EQ(load_settings().widgetX, rig_.core->settings().widgetX);
  EXPECT_EQ(call("reset_widget_position", json::object()).value, json());
  EXPECT_EQ(rig_.core->settings().widgetX, std::nullopt);

  // A window that is gone is built again; the answer is null either way.
  EXPECT_EQ(call("open_history", json::object(), "widget").value, json());
  EXPECT_EQ(call("open_history", json::object(), "widget").value, json());
  const auto calls = rig_.bridge->calls();
  // Two calls but one creation: the second call found the window that the first had built.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create history"), 1);
  EXPECT_EQ(call("widget_hide", json::object(), "widget").value,
            (json{{"ok", true}, {"visible", false}}));
  EXPECT_TRUE(rig_.core->settings().widgetHidden);
}

// The clean-up rows once answered "not available in this build yet"; they reach the model's
// commands now, each with the reply form the page expects.
TEST_F(PageCommandsTest, TheCleanUpRowsReachTheModelCommands) {
  const Answer overview = call("cleanup_overview");
  ASSERT_TRUE(overview.ok) << overview.text;
  EXPECT_EQ(overview.value["built"], true);
  EXPECT_EQ(overview.value["state"], "absent");
  EXPECT_EQ(overview.value["sizeBytes"], 495642462);

  EXPECT_EQ(call("cleanup_model_delete").rejection(), "it is not downloaded — nothing to delete");

  // With "setup.lock" held elsewhere no fetch starts, so nothing reaches the network.
  auto held = acquire_setup_lock();
  ASSERT_TRUE(held);
  // The lock is held by this same process and the command is still refused, so the lock also keeps
  // apart two downloads within one running app.
  EXPECT_EQ(call("cleanup_model_download").rejection(),
            "another download or setup is already running — let it finish first");
  // Moves the lock out of the optional, handing its ownership to the release; held must not be
  // used after this.
  release_setup_lock(std::move(*held));
}

// Builds its parts by hand instead of using the fixture, because the fixture passes the core in
// directly, while here it has to be absent at first and then be found through the managed state.
TEST(PageCommandHandlerTest, ReachesTheCoreThroughTheManagedState) {
  // Declared first, so the isolated folders are in place before anything else is built and go away
  // last.
  testkit::IsolatedUserDirs dirs;
  auto app = std::make_shared<testkit::RecordingAppBridge>();
  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  const CoreHandle core = make_core(app, std::move(sender), Settings{});
  // Made before the core is registered and never rebuilt. That the later calls succeed shows that
  // the core is looked up for each call.
  const platform::qt::CommandHandler handler = make_page_command_handler(app);
  const auto call = [&](const std::string& name) {
    ReplyProbe probe(name);
    handler(CommandRequest{"settings", name, json::object()}, probe.reply());
    return probe.wait();
  };

  // Before the setup step registered the Core (which cannot happen once the app runs).
  const Answer early = call("get_status");
  EXPECT_FALSE(early.ok);
  EXPECT_THAT(early.rejection(), HasSubstr("the command get_status needs the managed state"));
  // Takes no core, so it already answers at this stage. Only commands that declare the core depend
  // on the registration.
  EXPECT_EQ(call("dev_mcp_enabled").value, json(false));

  register_managed_core(core);
  EXPECT_EQ(call("get_status").value, status_json(*core));
  EXPECT_EQ(call("open_settings").value, json());  // the app handle given to the handler
  const auto calls = app->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "create settings"), calls.end());
  EXPECT_EQ(call("no_such_command").rejection(), "unknown command: no_such_command");
}

TEST_F(PageCommandsTest, SetSettingsReadsTheWholeRecordAndTheDiagnosticsAnswer) {
  testkit::ScopedEnv skip("QUILLET_SKIP_HOTKEY", "1");
  EXPECT_THAT(call("set_settings").rejection(), HasSubstr("\"newSettings\""));
  // A value the reader refuses names the command and the argument; nothing is saved.
  const std::string refused =
      call("set_settings", {{"newSettings", {{"port", "seven"}}}}).rejection();
  EXPECT_THAT(refused, HasSubstr("set_settings"));
  EXPECT_THAT(refused, HasSubstr("newSettings"));
  // The core still equals the defaults, so the refused record was not applied in part.
  EXPECT_EQ(rig_.core->settings(), Settings{});

  // Starts from the current settings because the command replaces the whole record: a key left out
  // takes its default, not the value now in force.
  Settings next = rig_.core->settings();
  next.vocabulary = "Quillet";
  const Answer saved =
      call("set_settings", {{"newSettings", json::parse(serialize_settings(next))}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The exact text, with the keys in alphabetical order. This reply is an ordinary json object,
  // unlike the settings record, which keeps its field order.
  EXPECT_EQ(saved.text, R"({"audioDropped":0,"hotkeyNote":"","hotkeyOk":true,"ok":true,)"
                        R"("shortcut":"<Control>space","widgetShortcut":""})");
  // Checks the file here and the live record on the next line, since a save has to reach both.
  EXPECT_EQ(load_settings().vocabulary, "Quillet");
  EXPECT_EQ(call("get_settings").value["vocabulary"], "Quillet");

  EXPECT_EQ(call("diagnostics").value["windows"].size(), 3u);
  EXPECT_EQ(call("diagnostics_report").value["appVersion"], "0.3.2");
}

}  // namespace
}  // namespace quillet::libtest
