#pragma once
// Starting with the computer. The program keeps no setting of its own for it: the autostart
// entry (platform/autostart.h) is the one source of truth, read afresh whenever it is asked.

#include <filesystem>

#include "platform/result.h"

namespace quillet {

// The entry's name: the registry value on Windows, "quillet.desktop" here.
inline constexpr char AUTOSTART_NAME[] = "Quillet";

// What the entry starts: the AppImage when APPIMAGE names something that exists (the executable
// itself lives in a mount that is gone at the next sign-in), else the running executable.
Result<std::filesystem::path> autostart_program();

// Writes the entry for `enable`, or removes it; turning off an entry that is not there does
// nothing at all.
Status write_autostart_entry(bool enable);

// Whether the entry is there; a failure to tell reads as off.
bool autostart_enabled();

// `write_autostart_entry`, then the state read back: what the user gets is what the system has,
// not what was asked for.
Result<bool> apply_autostart(bool enable);

}  // namespace quillet
