#pragma once
// Where the running executable is, as the operating system reports it.

#include <filesystem>

#include "platform/result.h"

namespace quillet::platform {

// The executable's full path; fails with the system's text when it cannot be told.
Result<std::filesystem::path> executable_path();

}  // namespace quillet::platform
