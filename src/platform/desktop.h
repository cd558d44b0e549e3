#pragma once
// Desktop services that the shell and the core use: clipboard text, paste-key injection, a
// message box, opening links and folders, and the start-with-the-computer entry.
// Linux implementations live in linux/; the issues that use each service provide them.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

// Clipboard text. Nothing when the clipboard holds no text.
Result<std::optional<std::string>> clipboard_text();
Status set_clipboard_text(const std::string& text);

// Presses and releases Control (+ Shift) + V in the focused application.
Status inject_paste(bool with_shift);

// A modal error box with a title and a message; returns when it is dismissed.
void show_error_box(const std::string& title, const std::string& message);

// Opens a link or a folder with the desktop's handler; reveals a file in its folder.
Status open_with_shell(const std::string& target);
Status reveal_in_folder(const std::filesystem::path& file);

// The autostart entry for this user: written with the command to start, or removed.
Status write_autostart_entry(const std::string& name, const std::string& command);
Status remove_autostart_entry(const std::string& name);
Result<std::optional<std::string>> read_autostart_entry(const std::string& name);

}  // namespace quillet::platform
