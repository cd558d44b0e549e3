#pragma once
// Which of the framework's own built-in commands a window's page may call. The application's
// grants (config/permissions.json) name permission sets per window; they are resolved once, when
// the application context is built, into a table from each allowed command to the window-label
// patterns that may call it. The program's own commands never pass through here.
//
// Permission names: "MODULE:default" (the module's default set), "MODULE:allow-COMMAND" and
// "MODULE:deny-COMMAND", with the command's underscores written as hyphens.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillet::platform::qt {

struct BuiltinCommand {
  std::string_view name;  // "MODULE:COMMAND", as a page invokes it
  bool in_default_set;    // part of its module's default permission set
};

// Every built-in command the framework serves to pages.
std::span<const BuiltinCommand> builtin_commands();
const BuiltinCommand* find_builtin_command(std::string_view name);
// True for names in the built-in form ("MODULE:COMMAND" with a module of the framework's).
bool is_builtin_name(std::string_view name);

// A window-label pattern: letters, digits, "-", "_", and "*" for any run of characters.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(const std::string& pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class PermissionTable {
 public:
  // Resolves grants of the form {"grants":[{"windows":[patterns],"permissions":[names]}]}.
  static Result<PermissionTable> resolve(const nlohmann::json& config);

  // Granted to a window with this label, and denied to none that matches it.
  bool allows(std::string_view command, std::string_view label) const;
  // The resolved table: allowed command -> the label patterns that may call it.
  const std::map<std::string, std::vector<LabelPattern>, std::less<>>& table() const {
    return table_;
  }

 private:
  std::map<std::string, std::vector<LabelPattern>, std::less<>> table_;
  std::map<std::string, std::vector<LabelPattern>, std::less<>> denied_;
};

}  // namespace quillet::platform::qt
