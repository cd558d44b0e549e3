#pragma once
// A file that lives in memory only and disappears with its last handle: for handing a library
// that reads by path a file we put together ourselves, without leaving anything on disk.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform {

class MemoryFile {
 public:
  // `name` shows only in the process's file list. Fails with the system's text.
  static Result<std::unique_ptr<MemoryFile>> create(std::string_view name);

  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Appends all of `n` bytes, or fails with the system's text.
  Status append(const void* data, std::size_t n);

  // A path that opens this file for reading while it exists.
  std::filesystem::path reopen_path() const;

 private:
  explicit MemoryFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quillet::platform
