/*
 * Decides which built-in commands a window may call, from a fixed command table and a JSON list of
 * grants. resolve() checks each grant, compiles its window patterns and expands its permission
 * names into command names, filed in one map for allowed and one for denied commands. allows()
 * looks a command up in both and matches the window's label against the patterns found there. The
 * first malformed entry fails the whole resolution, so a partly filled table is never returned.
 */
#include "platform/qt/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace quillet::platform::qt {

namespace {

// The modules; a command's module is the text before its ":".
constexpr std::array<std::string_view, 11> MODULES{
    "app",  "event",   "image",  "menu",     "path",      "resources",
    "tray", "webview", "window", "shortcut", "clipboard",
};

// Read-only queries and event traffic are in the default sets; every command that changes a
// window (apart from the maximize toggle), creates one, or touches hotkeys is not.
constexpr std::array<BuiltinCommand, 37> COMMANDS{{
    {"app:name", true},
    {"app:version", true},
    {"app:identifier", true},
    {"event:listen", true},
    {"event:unlisten", true},
    {"event:emit", true},
    {"event:emit_to", true},
    {"webview:url", true},
    {"webview:create_window", false},
    {"window:label", true},
    {"window:title", true},
    {"window:inner_position", true},
    {"window:outer_position", true},
    {"window:inner_size", true},
    {"window:outer_size", true},
    {"window:scale_factor", true},
    {"window:is_visible", true},
    {"window:is_focused", true},
    {"window:is_minimized", true},
    {"window:is_maximized", true},
    {"window:current_monitor", true},
    {"window:primary_monitor", true},
    {"window:available_monitors", true},
    {"window:cursor_position", true},
    {"window:toggle_maximize", true},
    {"window:set_position", false},
    {"window:set_size", false},
    {"window:show", false},
    {"window:hide", false},
    {"window:close", false},
    {"window:set_focus", false},
    {"window:minimize", false},
    {"window:unminimize", false},
    {"window:set_always_on_top", false},
    {"window:set_ignore_cursor_events", false},
    {"shortcut:register", false},
    // Not a command a page sends: the page's own script writes the clipboard, which the web
    // engine allows only a window granted this.
    {"clipboard:write_text", false},
}};

// The view points into the argument's own text. "window:show" gives "window"; a text without a
// colon would come back whole.
std::string_view module_of(std::string_view command) {
  return command.substr(0, command.find(':'));
}

// Builds the table's spelling from a permission's: "window" and "set-always-on-top" give
// "window:set_always_on_top".
std::string permission_command(std::string_view module, std::string_view suffix) {
  std::string out(module);
  out += ':';
  for (const char c : suffix) {
    out += c == '-' ? '_' : c;
  }
  return out;
}

}  // namespace

std::span<const BuiltinCommand> builtin_commands() {
  return COMMANDS;
}

// The result points into the constant table and so stays valid for the whole run; null means there
// is no such command.
const BuiltinCommand* find_builtin_command(std::string_view name) {
  for (const auto& c : COMMANDS) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// Looks at the module alone: "window:nonsense" is true here, though find_builtin_command() returns
// null for it.
bool is_builtin_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon != std::string_view::npos &&
         std::find(MODULES.begin(), MODULES.end(), name.substr(0, colon)) != MODULES.end();
}

Result<LabelPattern> LabelPattern::compile(const std::string& pattern) {
  if (pattern.empty()) {
    return make_error("window-label pattern is empty");
  }
  for (const char c : pattern) {
    // isalnum() is undefined for negative values other than EOF, which a plain char above 127 can
    // be.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '-' && c != '_' && c != '*') {
      return make_error("window-label pattern \"" + pattern + "\" has the character '" +
                        std::string(1, c) + "'");
    }
  }
  LabelPattern p;
  p.text_ = pattern;
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Glob matching with "*" only, by the usual backtracking over the last star.
  std::size_t p = 0, l = 0, star = std::string::npos, resume = 0;
  // On a mismatch the last star takes one more character and matching restarts just after it. With
  // "a*c" and "abcc" the star first takes nothing, then "b"; the "c" now matches with one
  // character left over, so the star takes "bc" and the last "c" fits.
  while (l < label.size()) {
    // Tested before the literal comparison, so that a "*" in the label cannot use up the pattern's
    // star as an ordinary character.
    if (p < text_.size() && text_[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < text_.size() && text_[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  // The label is used up here. Stars still left stand for an empty run, so "main*" accepts "main";
  // any other remainder means no match.
  while (p < text_.size() && text_[p] == '*') {
    ++p;
  }
  return p == text_.size();
}

Result<PermissionTable> PermissionTable::resolve(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("grants") || !config["grants"].is_array()) {
    return make_error("permissions: \"grants\" must be a list");
  }
  PermissionTable out;
  for (const auto& grant : config["grants"]) {
    if (!grant.is_object() || !grant.contains("windows") || !grant["windows"].is_array() ||
        !grant.contains("permissions") || !grant["permissions"].is_array()) {
      return make_error("permissions: every grant needs \"windows\" and \"permissions\" lists");
    }
    std::vector<LabelPattern> windows;
    for (const auto& w : grant["windows"]) {
      if (!w.is_string()) {
        return make_error("permissions: a window-label pattern must be text");
      }
      auto pattern = LabelPattern::compile(w.get<std::string>());
      if (!pattern) {
        return make_error("permissions: " + pattern.error());
      }
      windows.push_back(std::move(*pattern));
    }
    // Sets, so that a command named twice in one grant, by "default" and by its own "allow-" name,
    // gets the grant's windows only once.
    std::set<std::string> allowed;
    std::set<std::string> denied;
    for (const auto& p : grant["permissions"]) {
      if (!p.is_string()) {
        return make_error("permissions: a permission name must be text");
      }
      const auto name = p.get<std::string>();
      const auto colon = name.find(':');
      // Without a colon the module stays empty and the name is refused below, before colon + 1 is
      // used.
      const std::string_view module =
          colon == std::string::npos ? std::string_view() : std::string_view(name).substr(0, colon);
      if (module.empty() || std::find(MODULES.begin(), MODULES.end(), module) == MODULES.end()) {
        return make_error("permissions: unknown module in \"" + name + "\"");
      }
      const std::string_view rest = std::string_view(name).substr(colon + 1);
      if (rest == "default") {
        // A known module with no default commands, such as "menu", adds nothing and is no error.
        for (const auto& c : COMMANDS) {
          if (c.in_default_set && module_of(c.name) == module) {
            allowed.insert(std::string(c.name));
          }
        }
        continue;
      }
      const bool allow = rest.rfind("allow-", 0) == 0;
      const bool deny = rest.rfind("deny-", 0) == 0;
      if (!allow && !deny) {
        return make_error("permissions: unknown permission \"" + name + "\"");
      }
      // Cuts off the 6 characters of "allow-" or the 5 of "deny-": "window:deny-set-size" leaves
      // "set-size" and becomes "window:set_size". The lookup that follows turns a misspelt command
      // into an error instead of a rule that never applies.
      const auto command = permission_command(module, rest.substr(allow ? 6 : 5));
      if (find_builtin_command(command) == nullptr) {
        return make_error("permissions: \"" + name + "\" names no command");
      }
      (allow ? allowed : denied).insert(command);
    }
    // Appended rather than assigned, since several grants may name the same command and each adds
    // its own windows.
    for (const auto& command : allowed) {
      auto& patterns = out.table_[command];
      patterns.insert(patterns.end(), windows.begin(), windows.end());
    }
    for (const auto& command : denied) {
      auto& patterns = out.denied_[command];
      patterns.insert(patterns.end(), windows.begin(), windows.end());
    }
  }
  return out;
}

bool PermissionTable::allows(std::string_view command, std::string_view label) const {
  const auto covers = [&](const auto& map) {
    // A command missing from a map is covered by nothing there, so one that no grant allows is
    // refused. The maps compare with std::less<>, which lets find() take the view without building
    // a string.
    const auto it = map.find(command);
    return it != map.end() && std::any_of(it->second.begin(), it->second.end(),
                                          [&](const LabelPattern& p) { return p.matches(label); });
  };
  // A denial wins over every grant, whichever grant it came with.
  return covers(table_) && !covers(denied_);
}

}  // namespace quillet::platform::qt
