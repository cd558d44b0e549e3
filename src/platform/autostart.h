#pragma once
// The entry that starts a program when the user signs in: a value under the current user's "Run"
// key on Windows, a desktop entry in the XDG autostart folder here. Whether the program wants
// that is the caller's affair; this only writes, removes and reads the entry.
// The caller hands over a path, not a command, because how a path is quoted into a command
// depends on who reads the command.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

// Writes (or overwrites) the entry `name` so that it starts `program` with no arguments. The
// path is quoted the way the entry's reader unquotes it, so no character of it can become a
// second argument or a shell expansion.
Status write_autostart_entry(const std::string& name, const std::filesystem::path& program);
// Removes the entry; an entry that is not there is no failure.
Status remove_autostart_entry(const std::string& name);
// The command the entry starts, as written; nothing when there is no entry the desktop would
// run. An entry someone else wrote counts as much as ours.
Result<std::optional<std::string>> read_autostart_entry(const std::string& name);

}  // namespace quillet::platform
