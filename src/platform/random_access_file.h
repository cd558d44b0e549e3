#pragma once
// A file opened for reading at any offset, for readers that walk a large file piece by piece
// (the clean-up model's weights) rather than reading it whole. Failures carry the operating
// system's own text; the file is closed when the object goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/result.h"

namespace quillet::platform {

class RandomAccessFile {
 public:
  // Fails with the system's text for the open (e.g. "No such file or directory").
  static Result<std::unique_ptr<RandomAccessFile>> open(const std::filesystem::path& path);

  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // The length measured when the file was opened.
  std::uint64_t size() const { return size_; }

  // A path that opens this very file again, whatever has since been renamed over or removed from
  // its name: for a library that takes a path, so that it reads the file that was checked.
  std::filesystem::path reopen_path() const;

  // Reads up to `n` bytes at `offset` into `out`: the count read (fewer only at the end of the
  // file), or the system's text.
  Result<std::size_t> read_at(std::uint64_t offset, void* out, std::size_t n);

 private:
  RandomAccessFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace quillet::platform
