/*
 * Works out the base folders for local data, roaming data, downloads and the program itself.
 * Environment variables come first and, for the per-user folders, a fixed place under HOME comes
 * last; without HOME that last step yields no value. Nothing here creates a folder or checks that
 * it exists.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/env.h"
#include "platform/folders.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> nonempty_env(const char* name) {
  auto v = env_var(name);
  // A variable set to nothing counts as unset, so the callers' fallbacks still apply.
  if (!v || v->empty()) {
    return std::nullopt;
  }
  return fs::path(*v);
}

std::optional<fs::path> home_relative(const char* rel) {
  auto home = nonempty_env("HOME");
  if (!home) {
    return std::nullopt;
  }
  return *home / rel;
}

// XDG variables only count when they hold an absolute path.
std::optional<fs::path> xdg(const char* name) {
  auto v = nonempty_env(name);
  if (v && v->is_absolute()) {
    return v;
  }
  return std::nullopt;
}

// The XDG download folder from user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> xdg_user_download_dir() {
  auto config = xdg("XDG_CONFIG_HOME");
  if (!config) {
    config = home_relative(".config");
  }
  if (!config) {
    return std::nullopt;
  }
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    // Matches at the start of the line alone, so a line commented out with # is passed over.
    if (line.rfind(key, 0) != 0) {
      continue;
    }
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
    }
    if (v.rfind("$HOME", 0) == 0) {
      auto home = nonempty_env("HOME");
      if (!home) {
        return std::nullopt;
      }
      // The 5 is the length of "$HOME": with HOME=/home/me, "$HOME/Files" becomes
      // "/home/me/Files".
      v = home->string() + v.substr(5);
    }
    // An empty or relative value does not end the search; a later line may still supply the
    // folder.
    if (!v.empty() && fs::path(v).is_absolute()) {
      return fs::path(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data_base() {
  // Wins over the XDG variable and, unlike it, is taken even when the path is relative.
  if (auto v = nonempty_env("LOCALAPPDATA")) {
    return v;
  }
  if (auto v = xdg("XDG_DATA_HOME")) {
    return v;
  }
  return home_relative(".local/share");
}

std::optional<fs::path> roaming_app_data_base() {
  if (auto v = nonempty_env("APPDATA")) {
    return v;
  }
  if (auto v = xdg("XDG_CONFIG_HOME")) {
    return v;
  }
  return home_relative(".config");
}

std::optional<fs::path> downloads_dir() {
  if (auto v = xdg_user_download_dir()) {
    return v;
  }
  return home_relative("Downloads");
}

std::optional<fs::path> program_data_base(const char* variable) {
  return nonempty_env(variable);
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // Falls back to the working folder, or to an empty path if that cannot be read either.
    return fs::current_path(ec);
  }
  return exe.parent_path();
}

}  // namespace quillet::platform
