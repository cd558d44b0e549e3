#pragma once

#include <filesystem>

namespace quillet {

// The per-user local data folder ("quillet" under LOCALAPPDATA, else under the XDG data folder,
// else under the working directory). Created on every call; a failure to create it is ignored.
std::filesystem::path local_data_dir();

}  // namespace quillet
