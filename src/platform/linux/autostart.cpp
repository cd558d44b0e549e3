// The autostart entry as the XDG autostart rules have it: "<name>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), a desktop entry whose Exec starts the
// program. The session reads every such file at sign-in; one with Hidden=true counts as deleted.

#include <cctype>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/env.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

constexpr char GROUP[] = "[Desktop Entry]";

Result<fs::path> autostart_dir() {
  // Like every XDG variable, XDG_CONFIG_HOME counts only when it holds an absolute path.
  if (auto config = env_var("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  if (auto home = env_var("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "autostart";
  }
  return make_error("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

fs::path entry_file(const fs::path& dir, const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return dir / (file + ".desktop");
}

// The escapes every string value of a desktop entry takes; applied last when writing, so a
// backslash of the Exec quoting below is doubled once more here.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:  // not an escape of the format: kept as it stands
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// The program as one quoted Exec argument. Quoting it always, not only when it holds a reserved
// character, means no path can ever be split into arguments or expanded by the launcher.
// Nothing when the path cannot be carried at all: desktop entries are UTF-8 and have no escape
// for most control characters.
std::optional<std::string> exec_value(const fs::path& program) {
  const std::string path = program.string();
  if (!is_valid_utf8(path)) {
    return std::nullopt;
  }
  std::string quoted = "\"";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f) {
      return std::nullopt;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    } else if (c == '%') {  // a lone "%" would start a field code
      quoted += '%';
    }
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Status write_autostart_entry(const std::string& name, const fs::path& program) {
  auto dir = autostart_dir();
  if (!dir) {
    return make_error(dir.error());
  }
  auto exec = exec_value(program);
  if (!exec) {
    return make_error(fmt::format(
        "cannot write an autostart entry for {}: a desktop entry cannot carry its characters",
        program.string()));
  }

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    return make_error(fmt::format("cannot create {}: {}", dir->string(), error_text(ec)));
  }

  const std::string content =
      fmt::format("{}\nType=Application\nName={}\nExec={}\nTerminal=false\n", GROUP,
                  escape_string_value(name), *exec);
  const fs::path target = entry_file(*dir, name);
  const fs::path tmp = target.string() + ".tmp";
  if (auto failed = write_file_atomic(target, tmp, content)) {
    fs::remove(tmp, ec);
    const bool writing = failed.stage == AtomicWriteError::Stage::write;
    return make_error(fmt::format("cannot {} {}: {}", writing ? "write" : "replace",
                                  (writing ? tmp : target).string(), error_text(failed.code)));
  }
  return {};
}

Status remove_autostart_entry(const std::string& name) {
  auto dir = autostart_dir();
  if (!dir) {
    return make_error(dir.error());
  }
  const fs::path target = entry_file(*dir, name);
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) {
    return make_error(fmt::format("cannot remove {}: {}", target.string(), error_text(ec)));
  }
  return {};
}

Result<std::optional<std::string>> read_autostart_entry(const std::string& name) {
  auto dir = autostart_dir();
  if (!dir) {
    return make_error(dir.error());
  }
  const fs::path target = entry_file(*dir, name);
  std::error_code ec;
  // The session reads regular files only; anything else in that place starts nothing.
  if (!fs::is_regular_file(target, ec)) {
    return std::optional<std::string>();
  }

  std::ifstream in(target, std::ios::binary);
  if (!in.is_open()) {
    return make_error(fmt::format("cannot read {}", target.string()));
  }

  std::string exec;
  bool in_group = false;
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      in_group = line == GROUP;
      continue;
    }
    const auto equals = line.find('=');
    if (!in_group || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim_blanks(line.substr(0, equals));
    // Blanks around the equals sign are not part of the value; those at its end are.
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if (key == "Hidden" && value == "true") {
      return std::optional<std::string>();
    }
    if (key == "Exec") {
      exec = unescape_string_value(value);
    }
  }
  return std::optional<std::string>(std::move(exec));
}

}  // namespace quillet::platform
