#pragma once
// The one way files that the program rewrites are written: a sibling temporary file is written,
// flushed and synced, then renamed over the old file, so readers see the old or the new file whole.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillet::platform {

struct AtomicWriteError {
  enum class Stage { none, write, replace } stage = Stage::none;
  std::error_code code;
  explicit operator bool() const { return stage != Stage::none; }
};

// Writes `content` to `tmp`, syncs it and renames it onto `target`. `tmp` is made new with
// `mode` (whatever was at its name is removed first, a folder there fails the write), so neither
// a link nor a FIFO planted at either name is written through or waited on; a link at `target` is
// replaced, not followed. A folder at `target` fails at the replace stage
// (std::errc::is_a_directory) before `tmp` is written. A failed write leaves no `tmp` behind.
AtomicWriteError write_file_atomic(const std::filesystem::path& target,
                                   const std::filesystem::path& tmp, std::string_view content,
                                   unsigned mode = 0644);

// The system's text for an error, without a trailing full stop or line break.
std::string error_text(const std::error_code& code);

// The same, in plain words where the system's own text tells a user nothing they can act on:
// out of file handles (EMFILE, ENFILE) says that the system ran out of open files.
std::string plain_error_text(const std::error_code& code);

}  // namespace quillet::platform
