// The dispatcher over a table of its own: names, arguments taken before any body runs, window
// commands versus task commands, and the two failure forms.

#include "shell/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recording_app_bridge.h"
#include "reply_probe.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace quillet::libtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::qt::CommandRequest;
using ::testing::HasSubstr;

// What the bodies saw, by command name.
struct Seen {
  // Guards both vectors, because window bodies note their call on the test's own thread while task
  // bodies note theirs from the runtime.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Grows in step with calls, so entry i of both belongs to the same call. The whole call is
  // copied, which lets a test query its arguments after the body has returned.
  std::vector<CommandCall> args;
  void note(const CommandCall& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call.command);
    args.push_back(call);
  }
  // Tests index args directly, without this lock. That holds because they do so only after the
  // answers have come back, when no body is left to write.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration before this body runs, so app_,
  // rt_ and seen_ are ready here, while core_ is still empty until the last line fills it.
  DispatchTest() {
    env_.app = app_;
    // Reads core_ at the time of the call and not now, so it can be set before core_ is made
    // below. A test may also swap this function to change what later calls see.
    env_.core = [this] { return core_; };
    env_.runtime = &rt_;
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    // The receiving end moves into the fixture because the local one would be destroyed when the
    // constructor ends, while the core goes on holding the sender.
    receiver_.emplace(std::move(receiver));
    core_ = make_core(app_, std::move(sender), Settings{});
  }

  // Rows shaped like the real ones, with bodies that only note their call.
  CommandTable make_table() {
    // A local copy of the pointer, so the bodies capture it by value and not the fixture. Each
    // body shares ownership of the log it writes to.
    auto seen = seen_;
    const auto noting = [seen](const CommandCall& call) -> CommandOutcome {
      seen->note(call);
      return json();
    };
    // The call is taken by value because a coroutine copies its parameters into its own frame; a
    // reference could dangle once the caller has gone on. The captured log stays in the closure,
    // not in the frame, so the closure has to outlive the running task.
    const auto noting_task = [seen](CommandCall call) -> asio::awaitable<CommandOutcome> {
      seen->note(call);
      co_return json{{"ok", true}};
    };
    std::vector<CommandRow> rows;
    // The fields are the name, the arguments in the order they are taken, where the body runs, the
    // failure form, the window body and the task body. A window row leaves the last one empty, a
    // task row the one before it.
    rows.push_back(
        {"get_settings", {core_arg()}, CommandRuns::window, CommandFailure::none, noting, {}});
    // Has no core argument on purpose: tests use it to show that the core then stays null in the
    // call, and that the command still works when there is no core.
    rows.push_back({"history_delete",
                    {text_arg("id")},
                    CommandRuns::window,
                    CommandFailure::rejects,
                    noting,
                    {}});
    rows.push_back({"save_widget_position",
                    {app_arg(), core_arg(), integer_arg("x"), integer_arg("y")},
                    CommandRuns::window,
                    CommandFailure::rejects,
                    noting,
                    {}});
    // The core stands before "id", so with both missing the core is the one reported. Swapping the
    // two would change the rejection text.
    rows.push_back({"model_delete",
                    {core_arg(), text_arg("id")},
                    CommandRuns::window,
                    CommandFailure::rejects,
                    noting,
                    {}});
    // The second argument of text_arg makes the key optional. Absent and null are accepted, but a
    // value of the wrong type is still refused, as {"surface": 3} shows.
    rows.push_back({"widget_expand",
                    {core_arg(), text_arg("surface", true)},
                    CommandRuns::window,
                    CommandFailure::rejects,
                    noting,
                    {}});
    rows.push_back({"set_autostart",
                    {boolean_arg("enabled")},
                    CommandRuns::window,
                    CommandFailure::rejects,
                    noting,
                    {}});
    // The ok-false form covers failures of the body only. An argument that cannot be taken, such
    // as "paste": "yes", is still a plain rejection.
    rows.push_back({"history_deliver",
                    {core_arg(), text_arg("id"), boolean_arg("paste"), boolean_arg("raw", true)},
                    CommandRuns::task,
                    CommandFailure::answers_ok_false,
                    {},
                    noting_task});
    rows.push_back({"set_settings",
                    {app_arg(), core_arg(), settings_arg("newSettings")},
                    CommandRuns::task,
                    CommandFailure::rejects,
                    {},
                    noting_task});
    return CommandTable(std::move(rows));
  }

  // Sends the call from the window "settings" and blocks until the answer is there, so a task body
  // has finished noting when this returns. Use it only for names the table holds: an unknown one
  // leaves the reply unanswered, and there would be nothing to wait for.
  Answer call(const CommandTable& table, const std::string& name, json args) {
    ReplyProbe probe(name);
    EXPECT_TRUE(invoke_handler(table, env_, CommandRequest{"settings", name, std::move(args)},
                               probe.reply()));
    return probe.wait();
  }

  std::shared_ptr<testkit::RecordingAppBridge> app_ =
      std::make_shared<testkit::RecordingAppBridge>();
  // Optional so that it can be filled in the constructor's body, once the channel exists.
  std::optional<runtime::Receiver<RecorderCommand>> receiver_;  // no recorder serves it
  CoreHandle core_;
  // Members are destroyed in reverse order, so the runtime goes while core_ and app_ still exist.
  // Moving it above them would turn that round.
  runtime::Runtime rt_{2, 4};
  CommandEnvironment env_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Each near miss differs from "get_settings" in one way: a letter short, other case, a space at
// either end, or nothing at all. The dispatcher reports an unknown name by returning false and
// does not answer, which leaves the wording of the reply to its caller.
TEST_F(DispatchTest, OnlyTheExactNameIsKnownAndAnUnknownOneLeavesTheReplyAlone) {
  const CommandTable table = make_table();
  for (const std::string name :
       {"get_setting", "Get_settings", "get_settings ", " get_settings", "GET_SETTINGS", ""}) {
    SCOPED_TRACE("[" + name + "]");
    ReplyProbe probe(name);
    EXPECT_FALSE(invoke_handler(table, env_, CommandRequest{"settings", name, json::object()},
                                probe.reply()));
    EXPECT_FALSE(probe.reply().answered());
  }
  // Zero after six near misses and one after the exact name: the second count shows that the log
  // does record, so the first is not empty by accident.
  EXPECT_EQ(seen_->count(), 0u);
  EXPECT_EQ(call(table, "get_settings", json::object()).ok, true);
  EXPECT_EQ(seen_->count(), 1u);
  EXPECT_EQ(unknown_command_text("get_setting"), "unknown command: get_setting");
}

// Every case gives one call and the complete text of its rejection, which names the argument and
// the command and then the reason. Arguments are taken in the row's order: {"x": 10} passes "x"
// and is refused for the missing "y".
TEST_F(DispatchTest, AnArgumentThatCannotBeTakenRejectsBeforeTheBodyRuns) {
  const CommandTable table = make_table();
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  // The two large numbers lie just outside the signed 32-bit range: 2147483648 is one above the
  // highest value and -2147483649 one below the lowest. Numbers and null are quoted in the text as
  // they are, while strings and arrays are named by kind only. Keys are case-sensitive, so "ID"
  // counts as a missing "id", and 1 is not taken for true.
  const std::vector<Case> cases = {
      {"history_delete", json::object(),
       "invalid argument \"id\" of the command history_delete: the call is missing the required "
       "key \"id\""},
      {"history_delete",
       {{"id", 5}},
       "invalid argument \"id\" of the command history_delete: expected a string, found 5"},
      {"history_delete",
       {{"id", nullptr}},
       "invalid argument \"id\" of the command history_delete: expected a string, found null"},
      {"history_delete",
       {{"ID", "1"}},
       "invalid argument \"id\" of the command history_delete: the call is missing the required "
       "key \"id\""},
      {"save_widget_position",
       {{"x", 10.5}, {"y", 3}},
       "invalid argument \"x\" of the command save_widget_position: expected a whole number "
       "within the signed 32-bit range, found 10.5"},
      {"save_widget_position",
       {{"x", 10}},
       "invalid argument \"y\" of the command save_widget_position: the call is missing the "
       "required key \"y\""},
      {"save_widget_position",
       {{"x", 2147483648LL}, {"y", 0}},
       "invalid argument \"x\" of the command save_widget_position: expected a whole number "
       "within the signed 32-bit range, found 2147483648"},
      {"save_widget_position",
       {{"x", 0}, {"y", -2147483649LL}},
       "invalid argument \"y\" of the command save_widget_position: expected a whole number "
       "within the signed 32-bit range, found -2147483649"},
      {"save_widget_position",
       {{"x", "10"}, {"y", 0}},
       "invalid argument \"x\" of the command save_widget_position: expected a whole number "
       "within the signed 32-bit range, found a string"},
      {"set_autostart",
       {{"enabled", "yes"}},
       "invalid argument \"enabled\" of the command set_autostart: expected true or false, found "
       "a string"},
      {"set_autostart",
       {{"enabled", 1}},
       "invalid argument \"enabled\" of the command set_autostart: expected true or false, found "
       "1"},
      {"widget_expand",
       {{"surface", 3}},
       "invalid argument \"surface\" of the command widget_expand: expected a string, found 3"},
      // Task commands take their arguments inside the task, with the same texts.
      {"history_deliver",
       {{"id", "1"}, {"paste", "yes"}},
       "invalid argument \"paste\" of the command history_deliver: expected true or false, found "
       "a string"},
      {"history_deliver",
       {{"id", "1"}, {"paste", true}, {"raw", "no"}},
       "invalid argument \"raw\" of the command history_deliver: expected true or false, found a "
       "string"},
      {"history_deliver",
       {{"paste", true}},
       "invalid argument \"id\" of the command history_deliver: the call is missing the required "
       "key \"id\""},
      {"set_settings",
       {{"newSettings", {1, 2}}},
       "invalid argument \"newSettings\" of the command set_settings: expected a settings "
       "object, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answer answer = call(table, c.command, c.args);
    // Holds for history_deliver too, although its row asks for the ok-false form.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.rejection(), c.text);
  }
  // One check after the loop covers all the cases, since a single body that ran would have raised
  // the count.
  EXPECT_EQ(seen_->count(), 0u);

  // The settings reader's own complaint is carried.
  const Answer bad = call(table, "set_settings", {{"newSettings", {{"port", "x"}}}});
  EXPECT_FALSE(bad.ok);
  // Only the prefix and the name of the field are compared, because the rest of the wording
  // belongs to the settings reader.
  EXPECT_THAT(bad.rejection(), HasSubstr("invalid argument \"newSettings\" of the command "
                                         "set_settings: "));
  EXPECT_THAT(bad.rejection(), HasSubstr("port"));
  EXPECT_EQ(seen_->count(), 0u);
}

TEST_F(DispatchTest, ArgumentsReachTheBodyTypedAndExtraKeysAreIgnored) {
  const CommandTable table = make_table();
  // The lowest and the highest signed 32-bit values are both accepted, so the range includes its
  // ends. "label" and "z" are not in the row and must not cause a rejection.
  ASSERT_TRUE(call(table, "save_widget_position",
                   {{"x", -2147483648LL}, {"y", 2147483647}, {"label", "history"}, {"z", {}}})
                  .ok);
  ASSERT_TRUE(call(table, "history_delete", {{"id", "1700000000000"}, {"x", 1}}).ok);
  ASSERT_TRUE(call(table, "set_settings", {{"newSettings", {{"port", 8000}}}}).ok);
  // Stops the test before args is indexed out of bounds. Since call() waits each time, the order
  // is fixed: 0 is the position, 1 the deletion, 2 the settings.
  ASSERT_EQ(seen_->count(), 3u);
  const CommandCall& position = seen_->args[0];
  EXPECT_EQ(position.integer("x"), -2147483648);
  EXPECT_EQ(position.integer("y"), 2147483647);
  EXPECT_EQ(position.app, app_);
  EXPECT_EQ(position.core, core_);
  // The label comes from the request that call() builds, not from the arguments.
  EXPECT_EQ(position.window, "settings");
  EXPECT_EQ(seen_->args[1].text("id"), "1700000000000");
  EXPECT_EQ(seen_->args[1].core, nullptr);  // not one of its arguments
  // A key left out of the record takes its default; the version reads as 0.
  Settings expected;
  expected.port = 8000;
  expected.settingsVersion = 0;
  EXPECT_EQ(seen_->args[2].settings("newSettings"), expected);
  // Asking a call for a key it does not hold throws std::logic_error and yields no default, so a
  // body has to spell its keys exactly as its row does.
  EXPECT_THROW((void)seen_->args[1].text("ID"), std::logic_error);
}

TEST_F(DispatchTest, TheTwoOptionalArgumentsMayBeAbsentOrNull) {
  const CommandTable table = make_table();
  const json base = {{"id", "1"}, {"paste", true}};
  struct Case {
    // The discarded value serves as a marker, because null is a case of its own and cannot also
    // stand for "absent".
    json raw;  // discarded: no "raw" key at all
    bool read_as;
  };
  const std::vector<Case> cases = {{json(json::value_t::discarded), false},
                                   {json(nullptr), false},
                                   {json(false), false},
                                   {json(true), true}};
  for (const Case& c : cases) {
    json args = base;
    if (!c.raw.is_discarded()) {
      args["raw"] = c.raw;
    }
    ASSERT_TRUE(call(table, "history_deliver", args).ok) << args.dump();
  }
  ASSERT_TRUE(call(table, "widget_expand", json::object()).ok);
  ASSERT_TRUE(call(table, "widget_expand", {{"surface", nullptr}}).ok);
  ASSERT_TRUE(call(table, "widget_expand", {{"surface", "panel"}}).ok);
  // Four deliveries and three expansions, in that order: entries 0 to 3 match the cases by index,
  // and 4 to 6 are the widget calls.
  ASSERT_EQ(seen_->count(), 7u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen_->args[i].flag_or_false("raw"), cases[i].read_as) << i;
    EXPECT_TRUE(seen_->args[i].flag("paste"));
  }
  EXPECT_EQ(seen_->args[4].optional_text("surface"), std::nullopt);
  EXPECT_EQ(seen_->args[5].optional_text("surface"), std::nullopt);
  EXPECT_EQ(seen_->args[6].optional_text("surface"), "panel");
}

TEST_F(DispatchTest, WithoutTheManagedCoreEveryCommandTakingItIsRejectedInTableOrder) {
  const CommandTable table = make_table();
  // call() hands env_ over anew each time, so the swap takes effect from the next command on.
  // core_ itself stays alive and is merely no longer reachable through the environment.
  env_.core = [] { return CoreHandle(); };
  const Answer settings = call(table, "get_settings", json::object());
  EXPECT_FALSE(settings.ok);
  EXPECT_THAT(settings.rejection(), HasSubstr("the command get_settings needs the managed state "
                                              "for its argument \"core\""));
  // The core comes before "id" here, so its absence is what is reported.
  const Answer delete_model = call(table, "model_delete", json::object());
  EXPECT_THAT(delete_model.rejection(), HasSubstr("model_delete needs the managed state"));
  const Answer deliver = call(table, "history_deliver", {{"id", "1"}, {"paste", true}});
  EXPECT_THAT(deliver.rejection(), HasSubstr("history_deliver needs the managed state"));
  // A command without the core is not affected.
  EXPECT_TRUE(call(table, "history_delete", {{"id", "1"}}).ok);
  // The one call noted is history_delete; the three that needed the core never got as far as their
  // bodies.
  EXPECT_EQ(seen_->count(), 1u);
}

// The task is started first and held, then the window command is sent, and only then is the task
// released. The order proves that the second command did not queue behind the first.
TEST_F(DispatchTest, AWindowCommandAnswersBeforeReturningATaskCommandLaterFromTheRuntime) {
  std::promise<void> release;
  // Shared because the body copies it and then copies it again into the waiting function, which a
  // plain std::future does not allow.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> task_started{false};
  // Needs no atomic: the task writes it before it answers, and the test reads it only after
  // slow.wait() has returned.
  std::thread::id task_thread;
  std::vector<CommandRow> rows;
  rows.push_back({"mic_test",
                  {core_arg()},
                  CommandRuns::task,
                  CommandFailure::answers_ok_false,
                  {},
                  [&, released](CommandCall) -> asio::awaitable<CommandOutcome> {
                    task_started = true;
                    task_thread = std::this_thread::get_id();
                    auto wait = [released] { released.wait(); };
                    // The wait goes through runtime::blocking and is awaited, so the body stays
                    // suspended until the test sets the promise.
                    co_await runtime::blocking(std::move(wait));
                    co_return json{{"level", "good"}, {"ok", true}};
                  }});
  rows.push_back({"get_status",
                  {core_arg()},
                  CommandRuns::window,
                  CommandFailure::none,
                  [](const CommandCall&) -> CommandOutcome {
                    return json{{"phase", "idle"}};
                  },
                  {}});
  const CommandTable table(std::move(rows));

  ReplyProbe slow("mic_test");
  ASSERT_TRUE(
      invoke_handler(table, env_, CommandRequest{"settings", "mic_test", {}}, slow.reply()));
  ReplyProbe quick("get_status");
  ASSERT_TRUE(
      invoke_handler(table, env_, CommandRequest{"widget", "get_status", {}}, quick.reply()));
  // Answered inside the call, while the task still waits.
  ASSERT_TRUE(quick.answered());
  // The assertion above has to stop the test on failure, because answer() is dereferenced here.
  EXPECT_EQ(quick.answer()->value, (json{{"phase", "idle"}}));
  EXPECT_FALSE(slow.answered());

  // Has to come before slow.wait(), or the task and the test would wait for each other.
  release.set_value();
  const Answer done = slow.wait();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.value, (json{{"level", "good"}, {"ok", true}}));
  EXPECT_TRUE(task_started);
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

// Four rows pair both places a body can run with both failure forms. The text is the same in each:
// the command's name, " failed: " and the exception's message.
TEST_F(DispatchTest, ABodyThatThrowsStillAnswersInItsCommandsFailureForm) {
  const auto throwing = [](const CommandCall&) -> CommandOutcome {
    throw std::runtime_error("disk on fire");
  };
  const auto throwing_task = [](CommandCall) -> asio::awaitable<CommandOutcome> {
    throw std::runtime_error("engine on fire");
    // Never reached, but without a co_return the lambda would be an ordinary function that throws
    // when called, instead of a coroutine that throws when awaited.
    co_return json();
  };
  std::vector<CommandRow> rows;
  rows.push_back({"model_delete", {}, CommandRuns::window, CommandFailure::rejects, throwing, {}});
  rows.push_back(
      {"widget_show", {}, CommandRuns::window, CommandFailure::answers_ok_false, throwing, {}});
  rows.push_back({"history_retry",
                  {},
                  CommandRuns::task,
                  CommandFailure::answers_ok_false,
                  {},
                  throwing_task});
  rows.push_back(
      {"history_export", {}, CommandRuns::task, CommandFailure::rejects, {}, throwing_task});
  const CommandTable table(std::move(rows));

  const Answer rejected = call(table, "model_delete", json::object());
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.rejection(), "model_delete failed: disk on fire");
  const Answer ok_false = call(table, "widget_show", json::object());
  // In the ok-false form the reply itself succeeds; the failure is told by "ok": false and "error"
  // inside its value. A page that looks only at rejections would miss it.
  EXPECT_TRUE(ok_false.ok);
  EXPECT_EQ(ok_false.value, (json{{"error", "widget_show failed: disk on fire"}, {"ok", false}}));
  const Answer task_ok_false = call(table, "history_retry", json::object());
  EXPECT_EQ(task_ok_false.value,
            (json{{"error", "history_retry failed: engine on fire"}, {"ok", false}}));
  const Answer task_rejected = call(table, "history_export", json::object());
  EXPECT_EQ(task_rejected.rejection(), "history_export failed: engine on fire");
}

TEST_F(DispatchTest, RecordsKeepTheirKeyOrderAndRejectionsCarryTheBodysText) {
  std::vector<CommandRow> rows;
  rows.push_back({"setup_state",
                  {},
                  CommandRuns::window,
                  CommandFailure::none,
                  [](const CommandCall&) -> CommandOutcome {
                    nlohmann::ordered_json record;
                    record["running"] = false;
                    record["step"] = "ready";
                    record["error"] = nullptr;
                    return record;
                  },
                  {}});
  rows.push_back({"history_clear",
                  {},
                  CommandRuns::window,
                  CommandFailure::rejects,
                  [](const CommandCall&) -> CommandOutcome {
                    // A returned error is passed on word for word, without the "history_clear
                    // failed: " that a thrown exception would get.
                    return Status(make_error("write history: No space left on device"));
                  },
                  {}});
  bool prefetch_ran = false;
  rows.push_back({"prefetch_model",
                  {text_arg("model")},
                  CommandRuns::task,
                  CommandFailure::rejects,
                  {},
                  [&prefetch_ran](CommandCall) -> asio::awaitable<CommandOutcome> {
                    prefetch_ran = true;
                    co_return make_error("the model hub is out of reach");
                  }});
  const CommandTable table(std::move(rows));

  // Compares the raw text, since parsing it into a plain json value would sort the keys and hide
  // the order.
  EXPECT_EQ(call(table, "setup_state", json::object()).text,
            R"({"running":false,"step":"ready","error":null})");
  // A receiver that takes only JSON values still gets the record, its keys sorted.
  json plain;
  platform::qt::CommandReply plain_reply("setup_state", [&](bool ok, json value) {
    EXPECT_TRUE(ok);
    plain = std::move(value);
  });
  // No wait is needed: setup_state is a window command, so the callback has filled plain by the
  // time this returns.
  ASSERT_TRUE(
      invoke_handler(table, env_, CommandRequest{"settings", "setup_state", {}}, plain_reply));
  EXPECT_EQ(plain.dump(), R"({"error":null,"running":false,"step":"ready"})");
  EXPECT_EQ(call(table, "history_clear", json::object()).rejection(),
            "write history: No space left on device");
  // The arguments are checked before the body runs.
  EXPECT_THAT(call(table, "prefetch_model", json::object()).rejection(),
              HasSubstr("missing the required key \"model\""));
  EXPECT_FALSE(prefetch_ran);
  // A task's returned error goes out unchanged as well, just like that of a window command.
  EXPECT_EQ(call(table, "prefetch_model", {{"model", "tiny"}}).rejection(),
            "the model hub is out of reach");
  EXPECT_TRUE(prefetch_ran);
}

}  // namespace
}  // namespace quillet::libtest
