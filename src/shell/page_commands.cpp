/*
 * Answers the commands the pages send by looking each name up in one table of rows. A row states
 * its arguments, whether it runs on the window thread or as a task, how it fails, and its body;
 * quick bodies are lambdas in the table, while those that wait or block are coroutines above it.
 * The handler passes a request, the environment and the reply to invoke_handler, and itself
 * rejects only names the table lacks. Bodies fetch arguments by name from the CommandCall, and
 * Result values go through outcome_of so that an error becomes a rejection.
 */
#include "shell/page_commands.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "core/background_setup.h"
#include "core/cleanup_model_commands.h"
#include "core/dictation.h"
#include "core/history_commands.h"
#include "core/managed_core.h"
#include "core/mic_test.h"
#include "core/model_commands.h"
#include "core/models_overview.h"
#include "core/recovery.h"
#include "core/restart.h"
#include "core/setup_state.h"
#include "core/status.h"
#include "recorder/device_list.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "shell/autostart.h"
#include "shell/diagnostics.h"
#include "shell/set_settings.h"
#include "widget/widget_expand.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// These words only describe a row, so they must agree with its body. In the table, bodies that
// return make_error or use outcome_of are marked REJECTS; OK_FALSE rows report failure inside an
// ordinary answer.
constexpr CommandRuns WINDOW = CommandRuns::window;
constexpr CommandRuns TASK = CommandRuns::task;
constexpr CommandFailure NONE = CommandFailure::none;
constexpr CommandFailure REJECTS = CommandFailure::rejects;
constexpr CommandFailure OK_FALSE = CommandFailure::answers_ok_false;

// Sets the thread and the body slot together, so a row cannot say "window" and carry a task body.
// The initialiser is positional: the trailing empty braces are the task slot.
CommandRow window_command(std::string name, std::vector<ArgSpec> args, CommandFailure failure,
                          WindowBody body) {
  return CommandRow{std::move(name), std::move(args), WINDOW, failure, std::move(body), {}};
}

// The mirror of window_command: here the window slot is the empty one and the coroutine goes last.
CommandRow task_command(std::string name, std::vector<ArgSpec> args, CommandFailure failure,
                        TaskBody body) {
  return CommandRow{std::move(name), std::move(args), TASK, failure, {}, std::move(body)};
}

// Turns a Result into what a row's body returns. The error is checked first because a failed
// Result has no value to take. Text is wrapped in json explicitly; other types are moved into the
// outcome as they are.
template <class T>
CommandOutcome outcome_of(Result<T> result) {
  if (!result) {
    return make_error(result.error());
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return CommandOutcome(json(std::move(*result)));  // a text reply
  } else {
    return CommandOutcome(std::move(*result));
  }
}

// ---- task bodies: coroutines without captures, so that nothing they use lives in a lambda ----

asio::awaitable<CommandOutcome> run_ui_toggle(CommandCall call) {
  // The call arrives by value, as in the other task bodies, so the coroutine's frame keeps the
  // core handle alive across the suspension. A reference parameter could dangle once the caller
  // has returned.
  json answer = co_await ui_toggle(call.core);
  co_return answer;
}

asio::awaitable<CommandOutcome> run_recover_now(CommandCall call) {
  json answer = co_await recover_now(call.core);
  co_return answer;
}

asio::awaitable<CommandOutcome> run_history_retry(CommandCall call) {
  json answer = co_await history_retry(call.core, call.text("id"));
  co_return answer;
}

asio::awaitable<CommandOutcome> run_history_deliver(CommandCall call) {
  // "raw" may be missing and then counts as false; "paste" is a required argument and is read with
  // plain flag.
  json answer = co_await history_deliver(call.core, call.text("id"), call.flag("paste"),
                                         call.flag_or_false("raw"));
  co_return answer;
}

asio::awaitable<CommandOutcome> run_history_reveal(CommandCall call) {
  // This returns a Result, unlike the retry and deliver calls, so a failure reaches the page as a
  // rejection and not as an answer to inspect.
  Result<json> answer = co_await history_reveal(call.core, call.text("id"));
  co_return outcome_of(std::move(answer));
}

asio::awaitable<CommandOutcome> run_history_export(CommandCall call) {
  Result<json> answer = co_await history_export(call.core, call.text("id"));
  co_return outcome_of(std::move(answer));
}

// The audio library enumerates the sound server twice, under a lock that a closing stream holds
// while it joins its thread: that wait belongs on the blocking pool, not on the window thread.
asio::awaitable<CommandOutcome> run_list_input_devices(CommandCall) {
  auto job = [] { return list_input_devices(); };
  nlohmann::ordered_json devices = co_await runtime::blocking(std::move(job));
  co_return CommandOutcome(std::move(devices));
}

// The report asks the audio server (up to a second) and the display for the paste-key path:
// waits that belong on the blocking pool, not on the window thread.
asio::awaitable<CommandOutcome> run_diagnostics_report(CommandCall call) {
  // The settings are copied before the job is handed over, and the job holds nothing else. A save
  // that lands while the report is being built cannot change it, and the pool thread never touches
  // the Core.
  auto job = [settings = call.core->settings()] { return diagnostics_report(settings); };
  json report = co_await runtime::blocking(std::move(job));
  co_return CommandOutcome(std::move(report));
}

asio::awaitable<CommandOutcome> run_mic_test(CommandCall call) {
  json answer = co_await mic_test(call.core);
  co_return answer;
}

// Never suspends: every step runs in one go on the worker, which the hotkey registration and the
// file writes block.
asio::awaitable<CommandOutcome> run_set_settings(CommandCall call) {
  // Two kinds of failure leave here differently. A refused record, such as one with the same
  // combination for both shortcuts, is a normal answer with "ok" false and a note; a settings file
  // that could not be written is an error, which outcome_of turns into a rejection.
  Result<json> answer = set_settings(*call.app, *call.core, call.settings("newSettings"));
  co_return outcome_of(std::move(answer));
}

asio::awaitable<CommandOutcome> run_restart_app(CommandCall call) {
  json answer = co_await restart_app(call.core);
  co_return answer;
}

asio::awaitable<CommandOutcome> run_prefetch_model(CommandCall call) {
  // A successful text goes through the string branch of outcome_of and reaches the page as a JSON
  // string.
  Result<std::string> answer = co_await prefetch_model(call.text("model"));
  co_return outcome_of(std::move(answer));
}

asio::awaitable<CommandOutcome> run_open_model_docs(CommandCall call) {
  // A Status carries no value, so it goes straight into the outcome without outcome_of.
  Status opened = co_await open_model_docs(call.text("id"));
  co_return CommandOutcome(opened);
}

// Builds the rows in a fixed sequence, once, for page_command_table. The argument names in a row
// and those its body asks for are separate strings that the compiler does not compare: renaming
// "newSettings" here means renaming it in run_set_settings too.
std::vector<CommandRow> page_command_rows() {
  std::vector<CommandRow> rows;
  const auto add = [&rows](CommandRow row) { rows.push_back(std::move(row)); };

  // ---- dictation and setup ----
  add(task_command("ui_toggle", {core_arg()}, OK_FALSE, run_ui_toggle));
  add(task_command("recover_now", {core_arg()}, NONE, run_recover_now));
  add(window_command(
      "get_status", {core_arg()}, NONE,
      [](const CommandCall& call) -> CommandOutcome { return get_status(*call.core); }));
  add(window_command(
      "setup_stt", {core_arg()}, NONE,
      [](const CommandCall& call) -> CommandOutcome { return setup_stt(call.core); }));
  // The state is copied out first and then converted, so the answer describes a single moment of
  // the setup.
  add(window_command("setup_state", {core_arg()}, NONE,
                     [](const CommandCall& call) -> CommandOutcome {
                       return setup_state_json(setup_snapshot(*call.core));
                     }));
  add(window_command(
      "reopen_windows", {core_arg()}, NONE,
      [](const CommandCall& call) -> CommandOutcome { return reopen_all_windows(*call.core); }));

  // ---- history ----
  add(window_command("get_history", {}, NONE,
                     [](const CommandCall&) -> CommandOutcome { return get_history(); }));
  // The core comes after the id: it tells which entry a dictation is still using, which must
  // not be deleted under it.
  add(window_command("history_delete", {text_arg("id"), core_arg()}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(history_delete(*call.core, call.text("id")));
                     }));
  add(window_command("history_clear", {core_arg()}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(history_clear(*call.core));
                     }));
  add(task_command("history_retry", {core_arg(), text_arg("id")}, OK_FALSE, run_history_retry));
  // The second parameter of boolean_arg marks the argument as optional; it is not a default value.
  // Leaving out "raw" therefore means false, through flag_or_false in the body.
  add(task_command("history_deliver",
                   {core_arg(), text_arg("id"), boolean_arg("paste"), boolean_arg("raw", true)},
                   OK_FALSE, run_history_deliver));
  add(task_command("history_reveal", {text_arg("id"), core_arg()}, REJECTS, run_history_reveal));
  add(task_command("history_export", {text_arg("id"), core_arg()}, REJECTS, run_history_export));

  // ---- settings ----
  add(window_command(
      "get_settings", {core_arg()}, NONE,
      [](const CommandCall& call) -> CommandOutcome { return get_settings(*call.core); }));
  // Runs as a task because registering hotkeys and writing files would otherwise hold up the
  // window thread.
  add(task_command("set_settings", {app_arg(), core_arg(), settings_arg("newSettings")}, REJECTS,
                   run_set_settings));

  // ---- windows and widget ----
  add(window_command(
      "open_settings", {app_arg()}, REJECTS,
      [](const CommandCall& call) -> CommandOutcome { return open_settings(*call.app); }));
  add(window_command(
      "open_history", {app_arg()}, REJECTS,
      [](const CommandCall& call) -> CommandOutcome { return open_history(*call.app); }));
  // The false means not quiet: the widget is shown and widgetHidden is cleared, just as on a
  // second launch.
  add(window_command(
      "widget_show", {core_arg()}, OK_FALSE,
      [](const CommandCall& call) -> CommandOutcome { return show_widget(*call.core, false); }));
  add(window_command(
      "widget_hide", {core_arg()}, OK_FALSE,
      [](const CommandCall& call) -> CommandOutcome { return widget_hide(*call.core); }));
  add(window_command("widget_toggle_visibility", {core_arg()}, OK_FALSE,
                     [](const CommandCall& call) -> CommandOutcome {
                       return widget_toggle_visibility(*call.core);
                     }));
  // "surface" is optional here too, and the body passes its absence on through optional_text
  // instead of putting a default in its place.
  add(window_command("widget_expand", {core_arg(), text_arg("surface", true)}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(widget_expand(*call.core, call.optional_text("surface")));
                     }));
  add(window_command("widget_collapse", {core_arg()}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(widget_collapse(*call.core));
                     }));
  add(window_command(
      "save_widget_position", {app_arg(), core_arg(), integer_arg("x"), integer_arg("y")}, REJECTS,
      [](const CommandCall& call) -> CommandOutcome {
        return save_widget_position(*call.core, call.integer("x"), call.integer("y"));
      }));
  add(window_command(
      "reset_widget_position", {app_arg(), core_arg()}, REJECTS,
      [](const CommandCall& call) -> CommandOutcome { return reset_widget_position(*call.core); }));

  // ---- speech models ----
  add(window_command("models_overview", {core_arg()}, NONE,
                     [](const CommandCall& call) -> CommandOutcome {
                       // The settings page asks after every download and when it comes to the
                       // front: a model that landed meanwhile ends a failed setup's "Setup failed"
                       // here.
                       settle_setup_failure(*call.core);
                       return models_overview(*call.core);
                     }));
  add(window_command("model_download", {app_arg(), text_arg("id")}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(model_download(call.app, call.text("id")));
                     }));
  add(window_command("model_delete", {core_arg(), text_arg("id")}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return CommandOutcome(model_delete(*call.core, call.text("id")));
                     }));
  // The argument is called "model" here, whereas the other speech model commands that take one
  // call it "id".
  add(task_command("prefetch_model", {text_arg("model")}, REJECTS, run_prefetch_model));
  add(task_command("open_model_docs", {text_arg("id")}, REJECTS, run_open_model_docs));

  // ---- clean-up model ----
  add(window_command(
      "cleanup_overview", {core_arg()}, NONE,
      [](const CommandCall& call) -> CommandOutcome { return cleanup_overview(*call.core); }));
  add(window_command("cleanup_model_download", {app_arg()}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(cleanup_model_download(call.app));
                     }));
  add(window_command("cleanup_model_delete", {core_arg()}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       return outcome_of(cleanup_model_delete(*call.core));
                     }));

  // ---- microphone ----
  add(task_command("list_input_devices", {}, NONE, run_list_input_devices));
  add(task_command("mic_test", {core_arg()}, OK_FALSE, run_mic_test));

  // ---- application ----
  add(window_command("get_autostart", {}, NONE, [](const CommandCall&) -> CommandOutcome {
    return json(autostart_enabled());
  }));
  // The answer is the state apply_autostart reports, which the page should show in preference to
  // the one it asked for.
  add(window_command("set_autostart", {boolean_arg("enabled")}, REJECTS,
                     [](const CommandCall& call) -> CommandOutcome {
                       Result<bool> state = apply_autostart(call.flag("enabled"));
                       // Tests for failure, not for "off": switching autostart off successfully
                       // gives a Result holding false, which passes this check and is answered as
                       // false.
                       if (!state) {
                         return make_error(state.error());
                       }
                       return json(*state);
                     }));
  add(task_command("restart_app", {core_arg()}, NONE, run_restart_app));
  // Stays on the window thread because it asks the app bridge about the windows. The report below
  // needs no window and can wait on the audio server, so it is a task.
  add(window_command("diagnostics", {app_arg(), core_arg()}, NONE,
                     [](const CommandCall& call) -> CommandOutcome {
                       return diagnostics(*call.app, *call.core);
                     }));
  add(task_command("diagnostics_report", {core_arg()}, NONE, run_diagnostics_report));
  add(window_command("dev_mcp_enabled", {}, NONE,
                     [](const CommandCall&) -> CommandOutcome { return json(dev_mcp_enabled()); }));
  return rows;
}

}  // namespace

// Converts its own copy, so a save landing during the conversion cannot mix old and new fields in
// the answer.
ordered_json get_settings(const Core& core) {
  const Settings copy = core.settings();
  return settings_to_json(copy);
}

json get_status(const Core& core) {
  return status_json(core);
}

// The table is built on the first call, which C++ makes safe even when threads race for it, and
// lives until the process ends. Handlers that hold a reference to it depend on that lifetime.
const CommandTable& page_command_table() {
  static const CommandTable table(page_command_rows());
  return table;
}

// The handler refers to the table but owns the environment: a caller passing its own table, as a
// test does, must keep it alive for as long as the handler may be called.
platform::qt::CommandHandler make_command_handler(const CommandTable& table,
                                                  CommandEnvironment env) {
  return [&table, env = std::move(env)](platform::qt::CommandRequest request,
                                        platform::qt::CommandReply reply) {
    // Copied before the request is moved away below, because the rejection text still needs the
    // name.
    const std::string name = request.command;
    // A false result means the table has no such command. The reply is passed without a move so
    // that it can still be used for the rejection.
    if (!invoke_handler(table, env, std::move(request), reply)) {
      reply.reject(unknown_command_text(name));
    }
  };
}

platform::qt::CommandHandler make_page_command_handler(platform::AppHandle app) {
  CommandEnvironment env;
  env.app = std::move(app);
  // A function, not a handle: the Core is looked up when it is called, so the handler can be
  // installed before the Core exists.
  env.core = [] { return managed_core(); };
  return make_command_handler(page_command_table(), std::move(env));
}

}  // namespace quillet
