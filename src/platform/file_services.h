#pragma once
// File services beyond std::filesystem: reading a whole file, flushing a file to disk and
// securing a folder.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/result.h"

namespace quillet::platform {

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Opens an existing file for writing (never creating or truncating it) and flushes it to disk.
std::error_code sync_file_to_disk(const std::filesystem::path& file);

// Makes sure the existing folder `dir` is one that no other user can write: it must be a real
// folder (not a link) owned by this user; group and other write permissions are removed.
// The failure text says what is wrong with it.
Status make_folder_owner_writable_only(const std::filesystem::path& dir);

}  // namespace quillet::platform
