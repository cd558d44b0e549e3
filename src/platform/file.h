#pragma once
// An open file for the writers that need more than a whole-file write: the recording (written
// in pieces, its header mended at an offset, a half sample cut off) and the append-only log.
// The writing modes open only a regular file at that very name: a link there is not followed
// (ELOOP), and a FIFO, a device or a folder is refused at once (file_refusal::not_a_regular_file,
// std::errc::is_a_directory) rather than waited on or written to.
// Every call answers the system's error (empty on success); a short write is retried, and one
// that makes no progress fails with EIO. The file is closed when the object goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillet::platform {

enum class FileMode {
  read,                // an existing file, for reading
  write_existing,      // an existing file, for writing in place; never created or truncated
  create_or_truncate,  // for writing from the start; created when missing (mode 0644)
  append,              // every write lands at the end, also against other processes; created
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::error_code open(const std::filesystem::path& path, FileMode mode);
  bool is_open() const { return fd_ >= 0; }

  // At the file's position (its end in append mode). `written`, when given, grows by the bytes
  // that reached the file, also when the write then fails.
  std::error_code write(const void* data, std::size_t size, std::uint64_t* written = nullptr);
  std::error_code write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Reads exactly `size` bytes; fewer (the file ends sooner) is EIO.
  std::error_code read_at(std::uint64_t offset, void* data, std::size_t size);
  std::error_code size(std::uint64_t& out) const;
  std::error_code truncate(std::uint64_t size);
  // Closing twice, or a file never opened, is no error.
  std::error_code close();

 private:
  int fd_ = -1;
};

// Appends `text` to the file in one write, creating the file when it is missing.
std::error_code append_to_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillet::platform
