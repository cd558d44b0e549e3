#pragma once
// Per-user and shared folders. On Windows these are LOCALAPPDATA, APPDATA and the known
// Downloads folder; elsewhere the same variables win when set, then the XDG folders.

#include <filesystem>
#include <optional>

namespace quillet::platform {

// Base of the per-user local data ("LOCALAPPDATA", else $XDG_DATA_HOME, else ~/.local/share).
// Empty when none of them can be read: callers then fall back to the working directory.
std::optional<std::filesystem::path> local_app_data_base();
// Base of the per-user configuration ("APPDATA", else $XDG_CONFIG_HOME, else ~/.config).
std::optional<std::filesystem::path> roaming_app_data_base();
// The user's Downloads folder (XDG download folder, else ~/Downloads).
std::optional<std::filesystem::path> downloads_dir();
// The shared program-data base ("PROGRAMDATA", else "ALLUSERSPROFILE"), not checked for existence.
std::optional<std::filesystem::path> program_data_base(const char* variable);
// The folder holding the running executable.
std::filesystem::path executable_dir();

}  // namespace quillet::platform
