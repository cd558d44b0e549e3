/*
 * Dispatches a page's call by name: invoke_handler finds the row, take_arguments converts what the
 * row lists, and the body's outcome goes out through the reply. Window rows do all of this inside
 * the dispatcher's call; task rows do it in a coroutine that owns its own copies. Arguments that
 * cannot be taken reject the call before the body runs, and a body that throws a standard
 * exception is answered in the form its row chose. The table checks its rows on construction, so
 * dispatch can rely on a body being there.
 */
#include "shell/command_table.h"

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "runtime/runtime.h"

namespace quillet {

namespace {

using nlohmann::json;
using platform::qt::CommandReply;
using platform::qt::CommandRequest;

// The JSON value as a reader complaint shows it: short, and never the whole of a large value.
std::string shown(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    default:
      // Numbers, booleans and null are short enough to show whole: 1.5 given for an integer ends
      // in "found 1.5".
      return value.dump();
  }
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view complaint) {
  return fmt::format("invalid argument \"{}\" of the command {}: {}", key, command, complaint);
}

std::string_view expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "a string";
    case ArgKind::integer:
      return "a whole number within the signed 32-bit range";
    case ArgKind::boolean:
      return "true or false";
    case ArgKind::settings:
      return "a settings object";
    default:
      return "a value";
  }
}

// One JSON argument, converted; the reader's complaint when it does not fit.
Result<CommandCall::Value> convert(const ArgSpec& arg, const json& value) {
  // Shared by the kinds below, so each type or range mismatch reads the same way.
  const auto wrong = [&] {
    return make_error(fmt::format("expected {}, found {}", expected(arg.kind), shown(value)));
  };
  switch (arg.kind) {
    case ArgKind::text:
      if (!value.is_string()) {
        return wrong();
      }
      return CommandCall::Value(value.get<std::string>());
    case ArgKind::integer:
      // Must come before the signed test, which is also true for unsigned numbers. Read as signed,
      // 18446744073709551615 would wrap to -1 and pass the range check; here it is compared
      // unsigned and refused.
      if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return wrong();
        }
        return CommandCall::Value(static_cast<std::int32_t>(n));
      }
      if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
          return wrong();
        }
        return CommandCall::Value(static_cast<std::int32_t>(n));
      }
      // Floating-point numbers end here, even whole ones such as 2.0.
      return wrong();
    case ArgKind::boolean:
      if (!value.is_boolean()) {
        return wrong();
      }
      return CommandCall::Value(value.get<bool>());
    case ArgKind::settings: {
      if (!value.is_object()) {
        return wrong();
      }
      // An object of the wrong shape gets the settings reader's own complaint, which names the
      // trouble more closely than wrong() could.
      auto settings = deserialize_settings(value);
      if (!settings) {
        return make_error(settings.error());
      }
      return CommandCall::Value(std::move(*settings));
    }
    default:
      // take_arguments serves the app and the core itself and never passes them here.
      throw std::logic_error("not a JSON argument");
  }
}

// A body that threw: the call still gets an answer, in the command's own failure form.
void send_failure(const CommandRow& row, const CommandReply& reply, const std::string& what) {
  const std::string text = fmt::format("{} failed: {}", row.name, what);
  // Only answers_ok_false resolves the call; the other two forms reject it, so a row marked none
  // still gets its exception reported.
  if (row.failure == CommandFailure::answers_ok_false) {
    reply.resolve(json{{"error", text}, {"ok", false}});
  } else {
    reply.reject(text);
  }
}

void run_window_command(const CommandRow& row, const CommandEnvironment& env,
                        const CommandRequest& request, const CommandReply& reply) {
  // Taken outside the try: a bad argument rejects the call directly, even for a row that reports
  // its failures as "ok" false.
  auto call = take_arguments(row, env, request);
  if (!call) {
    reply.reject(call.error());
    return;
  }
  try {
    row.window_body(*call).send(reply);
  } catch (const std::exception& e) {
    send_failure(row, reply, e.what());
  }
}

// The task owns copies of everything it uses: nothing ties it to the dispatcher's call.
struct TaskCommand {
  CommandRow row;
  CommandEnvironment env;
  CommandRequest request;
  CommandReply reply;
};

// The shared pointer is a by-value parameter, so the coroutine frame keeps the job alive across
// every suspension.
asio::awaitable<void> run_task_command(std::shared_ptr<TaskCommand> job) {
  auto call = take_arguments(job->row, job->env, job->request);
  if (!call) {
    job->reply.reject(call.error());
    co_return;
  }
  // Outcome and failure are kept until after the try, so only what the body throws is reported as
  // its failure, not trouble while sending the answer.
  std::optional<CommandOutcome> outcome;
  std::string failure;
  try {
    // The callable stays inside the job while its coroutine runs. A coroutine lambda reads its
    // captures from the lambda object, so that object must outlive the last suspension.
    auto body = job->row.task_body(std::move(*call));
    outcome.emplace(co_await std::move(body));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (outcome) {
    outcome->send(job->reply);
  } else {
    send_failure(job->row, job->reply, failure);
  }
}

}  // namespace

// ---- CommandCall ------------------------------------------------------------------------------

const CommandCall::Value& CommandCall::at(std::string_view key) const {
  const auto it = values.find(key);
  // An optional argument left out is still stored, as monostate, so a missing key means the row
  // does not list it.
  if (it == values.end()) {
    throw std::logic_error(fmt::format("{} takes no argument \"{}\"", command, key));
  }
  return it->second;
}

const std::string& CommandCall::text(std::string_view key) const {
  // Asking for the wrong type throws std::bad_variant_access, which the dispatcher answers like
  // any other exception from the body.
  return std::get<std::string>(at(key));
}

std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
  const Value& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) {
    return std::nullopt;
  }
  return std::get<std::string>(v);
}

std::int32_t CommandCall::integer(std::string_view key) const {
  return std::get<std::int32_t>(at(key));
}

bool CommandCall::flag(std::string_view key) const {
  return std::get<bool>(at(key));
}

bool CommandCall::flag_or_false(std::string_view key) const {
  const Value& v = at(key);
  // Anything but a stored true reads as false, but a key the row does not list still throws in
  // at().
  return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

const Settings& CommandCall::settings(std::string_view key) const {
  return std::get<Settings>(at(key));
}

// ---- CommandOutcome ---------------------------------------------------------------------------

CommandOutcome::CommandOutcome(const Status& status) {
  if (status) {
    // The default json is null, the answer for success without data.
    v_ = json();
  } else {
    v_ = make_error(status.error());
  }
}

void CommandOutcome::send(const CommandReply& reply) const {
  if (const auto* v = std::get_if<json>(&v_)) {
    reply.resolve(*v);
  } else if (const auto* r = std::get_if<nlohmann::ordered_json>(&v_)) {
    reply.resolve_ordered(*r);
  } else {
    reply.reject(std::get<Error>(v_).message);
  }
}

// ---- the table ----------------------------------------------------------------------------------

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const CommandRow& row = rows_[i];
    // Only the body that matches `runs` is checked; one set for the other place is ignored. Caught
    // here, a missing body stops the table from being built instead of failing on the first call.
    const bool has_body = row.runs == CommandRuns::window ? static_cast<bool>(row.window_body)
                                                          : static_cast<bool>(row.task_body);
    if (!has_body) {
      throw std::logic_error("the command " + row.name + " has no body for where it runs");
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated name
    // shows. The index holds positions, not pointers, so it stays right when the table is copied
    // or moved.
    if (!index_.emplace(row.name, i).second) {
      throw std::logic_error("the command " + row.name + " is listed twice");
    }
  }
}

const CommandRow* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  // The pointer leads into rows_ and lasts no longer than the table.
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// ---- dispatch -------------------------------------------------------------------------------

std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command: {}", name);
}

Result<CommandCall> take_arguments(const CommandRow& row, const CommandEnvironment& env,
                                   const CommandRequest& request) {
  CommandCall call;
  call.command = row.name;
  call.window = request.window;
  for (const ArgSpec& arg : row.args) {
    switch (arg.kind) {
      case ArgKind::app:
        // The framework's handle, which the Core holds too.
        call.app = env.app;
        // The handle given directly wins; the Core's is the fallback. An empty std::function
        // throws when called, hence the test of env.core first.
        if (!call.app && env.core) {
          if (const CoreHandle core = env.core()) {
            call.app = core->app;
          }
        }
        if (!call.app) {
          return make_error(fmt::format(
              "the command {} needs the app, which is not running yet — try again in a moment",
              row.name));
        }
        continue;
      case ArgKind::core:
        call.core = env.core ? env.core() : nullptr;
        if (!call.core) {
          return make_error(fmt::format(
              "the command {} needs the managed state for its argument \"core\", and none is "
              "registered — the app has not finished starting; try again in a moment",
              row.name));
        }
        continue;
      default:
        break;
    }
    const json* value = nullptr;
    // Arguments that are not an object count as having no keys, so a row with only optional ones
    // can still run.
    if (request.args.is_object()) {
      if (const auto it = request.args.find(arg.key); it != request.args.end()) {
        value = &*it;
      }
    }
    if (value == nullptr || value->is_null()) {
      if (arg.optional) {
        // Stored rather than skipped, so that at() can tell an argument left out from a key the
        // row never had.
        call.values.emplace(arg.key, std::monostate{});
        continue;
      }
      return make_error(invalid_argument(
          row.name, arg.key,
          value == nullptr ? fmt::format("the call is missing the required key \"{}\"", arg.key)
                           : fmt::format("expected {}, found null", expected(arg.kind))));
    }
    auto converted = convert(arg, *value);
    if (!converted) {
      return make_error(invalid_argument(row.name, arg.key, converted.error()));
    }
    call.values.emplace(arg.key, std::move(*converted));
  }
  return call;
}

bool invoke_handler(const CommandTable& table, const CommandEnvironment& env,
                    CommandRequest request, const CommandReply& reply) {
  const CommandRow* row = table.find(request.command);
  if (row == nullptr) {
    return false;
  }
  if (row->runs == CommandRuns::window) {
    run_window_command(*row, env, request, reply);
    return true;
  }
  // The row is copied and the request moved in, because this function returns before the task has
  // finished with them.
  auto job = std::make_shared<TaskCommand>(TaskCommand{*row, env, std::move(request), reply});
  runtime::Runtime& rt = env.runtime != nullptr ? *env.runtime : runtime::runtime();
  // Detached: the dispatcher keeps no handle, so nothing cancels it. Should the runtime refuse
  // it (shut down), the last copy of the reply going away fails the call.
  rt.spawn(run_task_command(std::move(job)));
  return true;
}

}  // namespace quillet
