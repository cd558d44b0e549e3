#pragma once
// File services beyond std::filesystem: reading a whole file, flushing a file to disk and
// securing a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/result.h"

namespace quillet::platform {

// The readers of our own files take regular files only, and only up to `max_bytes`, a size no
// real file of that kind reaches: whatever sits in a file's place (a FIFO, a device, a link to
// /dev/zero, a folder, a runaway file) is neither waited for nor read without end. The open never
// blocks. Each such refusal writes a log line naming the file, which is left where it is.

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes);

// A whole-file read that tells a missing file from one that is there but could not be read (no
// file handles left, an I/O error, a folder in its place). Stores that treat a bad file as empty
// must not do so for a failed read: the next save would replace a good file.
// A folder fails with std::errc::is_a_directory; anything else that is not a regular file with
// file_refusal::not_a_regular_file, and a file past `max_bytes` with file_refusal::too_large.
struct FileRead {
  enum class State : unsigned char { read, missing, failed };
  State state = State::missing;
  std::string bytes;      // when read
  std::error_code error;  // when failed
};
FileRead read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

enum class file_refusal { not_a_regular_file = 1, too_large = 2 };
std::error_code make_error_code(file_refusal refusal);

// Opens an existing file for writing (never creating or truncating it) and flushes it to disk.
std::error_code sync_file_to_disk(const std::filesystem::path& file);

// Makes sure the existing folder `dir` is one that no other user can write: it must be a real
// folder (not a link) owned by this user; group and other write permissions are removed.
// The failure text says what is wrong with it.
Status make_folder_owner_writable_only(const std::filesystem::path& dir);

}  // namespace quillet::platform

template <>
struct std::is_error_code_enum<quillet::platform::file_refusal> : std::true_type {};
