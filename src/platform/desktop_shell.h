#pragma once
// Links and folders opened with the desktop's handler. The Linux form (xdg-open) lives in
// linux/desktop_shell.cpp.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

// Opens a link or a folder with the desktop's handler; reveals a file in its folder.
Status open_with_shell(const std::string& target);
Status reveal_in_folder(const std::filesystem::path& file);

}  // namespace quillet::platform
