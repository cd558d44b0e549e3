#pragma once
// The dispatcher of the pages' commands. A command is one row of a table: its exact name, the
// arguments it takes in order, whether it runs on the window thread or as a task, how it reports
// failure, and its body. The dispatcher takes every argument before the body runs, so a body only
// ever sees arguments of the right type; a call it cannot take is rejected with a text naming the
// command and the key, and nothing else happens.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "platform/qt/command.h"
#include "platform/result.h"
#include "settings/settings.h"

namespace quillet::runtime {
class Runtime;
}

namespace quillet {

// Where a command's body runs: inside the dispatcher on the window thread, answering before it
// returns; or as a detached task on the asynchronous runtime, answering when it finishes.
enum class CommandRuns { window, task };

// How a command reports failure, fixed per command: not at all; by rejecting the call with the
// text; or by answering an object with "ok" false and the text under "error".
enum class CommandFailure { none, rejects, answers_ok_false };

enum class ArgKind {
  app,       // the app handle; never fails
  core,      // the shared Core from the managed state
  text,      // a JSON string
  integer,   // a JSON integer within the signed 32-bit range
  boolean,   // JSON true or false
  settings,  // a whole settings record
};

struct ArgSpec {
  ArgKind kind;
  std::string key;        // the JSON key; empty for the app handle and the core
  bool optional = false;  // absent or null is allowed (and reads as nothing)
};

inline ArgSpec app_arg() {
  return {ArgKind::app, "", false};
}
inline ArgSpec core_arg() {
  return {ArgKind::core, "", false};
}
inline ArgSpec text_arg(std::string key, bool optional = false) {
  return {ArgKind::text, std::move(key), optional};
}
inline ArgSpec integer_arg(std::string key) {
  return {ArgKind::integer, std::move(key), false};
}
inline ArgSpec boolean_arg(std::string key, bool optional = false) {
  return {ArgKind::boolean, std::move(key), optional};
}
inline ArgSpec settings_arg(std::string key) {
  return {ArgKind::settings, std::move(key), false};
}

// A command's arguments once taken: each of its row's keys holds a value of the row's type, or
// nothing for an optional one left out. Asking for a key the row does not list is a bug and
// throws std::logic_error.
class CommandCall {
 public:
  using Value = std::variant<std::monostate, std::string, std::int32_t, bool, Settings>;

  std::string command;
  std::string window;       // the calling window's label
  platform::AppHandle app;  // set when the row takes the app handle
  CoreHandle core;          // set when the row takes the core
  std::map<std::string, Value, std::less<>> values;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::int32_t integer(std::string_view key) const;
  bool flag(std::string_view key) const;
  // An optional flag left out reads as false.
  bool flag_or_false(std::string_view key) const;
  const Settings& settings(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;
};

// What a body answers: a JSON value whose objects have sorted keys, a record whose keys keep
// their declared order, or the text that rejects the call. Write `json()` for a null answer:
// a bare nullptr or boolean would fit either JSON type.
class CommandOutcome {
 public:
  CommandOutcome(nlohmann::json value) : v_(std::move(value)) {}
  CommandOutcome(nlohmann::ordered_json record) : v_(std::move(record)) {}
  CommandOutcome(Error rejection) : v_(std::move(rejection)) {}
  // Null on success, else the rejection.
  CommandOutcome(const Status& status);

  bool rejected() const { return std::holds_alternative<Error>(v_); }
  const std::string& rejection() const { return std::get<Error>(v_).message; }
  void send(const platform::qt::CommandReply& reply) const;

 private:
  std::variant<nlohmann::json, nlohmann::ordered_json, Error> v_;
};

using WindowBody = std::function<CommandOutcome(const CommandCall& call)>;
using TaskBody = std::function<asio::awaitable<CommandOutcome>(CommandCall call)>;

struct CommandRow {
  std::string name;
  std::vector<ArgSpec> args;  // in the order they are taken
  CommandRuns runs = CommandRuns::window;
  CommandFailure failure = CommandFailure::rejects;
  WindowBody window_body;  // for CommandRuns::window
  TaskBody task_body;      // for CommandRuns::task
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  // Exact, case-sensitive comparison of the whole name.
  const CommandRow* find(std::string_view name) const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string, std::size_t> index_;
};

// What the dispatcher takes the non-JSON arguments from.
struct CommandEnvironment {
  platform::AppHandle app;
  // The managed state: the one Core, or null while none is registered.
  std::function<CoreHandle()> core;
  // Where task commands run; null means the process-wide runtime.
  runtime::Runtime* runtime = nullptr;
};

// Takes the row's arguments from the call in order; the first one that cannot be taken gives the
// rejection text naming the command and, for a JSON argument, the key.
Result<CommandCall> take_arguments(const CommandRow& row, const CommandEnvironment& env,
                                   const platform::qt::CommandRequest& request);

// One call from a page, on the window thread. False when no row has the name: the reply is then
// untouched. Otherwise true, and the reply is answered: before returning for a window command,
// from the task for a task command.
bool invoke_handler(const CommandTable& table, const CommandEnvironment& env,
                    platform::qt::CommandRequest request, const platform::qt::CommandReply& reply);

// The text a call of an unknown name is rejected with.
std::string unknown_command_text(std::string_view name);

}  // namespace quillet
