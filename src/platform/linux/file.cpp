#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_services.h"

namespace quillet::platform {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

int open_flags(FileMode mode) {
  switch (mode) {
    case FileMode::read:
      return O_RDONLY;
    case FileMode::write_existing:
      return O_WRONLY;
    case FileMode::create_or_truncate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case FileMode::append:
      return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// Moves all `size` bytes with `call(bytes, count, done)`: one write, pwrite or pread of at most
// `count` bytes, `done` being what the calls before it moved. Goes on after a signal or a short
// count; a call that moves nothing before the end is an I/O error. What was moved is added to
// `*moved` if given, also when an error ends the loop.
template <typename Byte, typename Call>
std::error_code move_all(Byte* p, std::size_t size, Call call, std::uint64_t* moved = nullptr) {
  std::uint64_t done = 0;
  while (size > 0) {
    const ssize_t n = call(p, size, done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return last_error();
    }
    if (n == 0) {
      return {EIO, std::generic_category()};
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    done += static_cast<std::uint64_t>(n);
    if (moved != nullptr) {
      *moved += static_cast<std::uint64_t>(n);
    }
  }
  return {};
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

std::error_code File::open(const std::filesystem::path& path, FileMode mode) {
  (void)close();
  // What we write goes into a file of ours at that very name: a link planted there is not
  // followed, and a FIFO or a device is neither waited on nor written to.
  const int guarded = mode == FileMode::read ? 0 : O_NOFOLLOW | O_NONBLOCK;
  const int fd = ::open(path.c_str(), open_flags(mode) | guarded | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A FIFO without a reader, or a device without a driver, answers ENXIO to a write open.
    return guarded != 0 && errno == ENXIO ? make_error_code(file_refusal::not_a_regular_file)
                                          : last_error();
  }
  if (guarded != 0) {
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0) {
      ec = last_error();
    } else if (S_ISDIR(st.st_mode)) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else if (!S_ISREG(st.st_mode)) {
      ec = make_error_code(file_refusal::not_a_regular_file);
    }
    if (ec) {
      ::close(fd);
      return ec;
    }
  }
  fd_ = fd;
  return {};
}

std::error_code File::write(const void* data, std::size_t size, std::uint64_t* written) {
  return move_all(
      static_cast<const unsigned char*>(data), size,
      [&](const unsigned char* b, std::size_t n, std::uint64_t) { return ::write(fd_, b, n); },
      written);
}

std::error_code File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  return move_all(static_cast<const unsigned char*>(data), size,
                  [&](const unsigned char* b, std::size_t n, std::uint64_t done) {
                    return ::pwrite(fd_, b, n, static_cast<off_t>(offset + done));
                  });
}

std::error_code File::read_at(std::uint64_t offset, void* data, std::size_t size) {
  return move_all(static_cast<unsigned char*>(data), size,
                  [&](unsigned char* b, std::size_t n, std::uint64_t done) {
                    return ::pread(fd_, b, n, static_cast<off_t>(offset + done));
                  });
}

std::error_code File::size(std::uint64_t& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return last_error();
  }
  out = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::error_code File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return last_error();
  }
  return {};
}

std::error_code File::close() {
  if (fd_ < 0) {
    return {};
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    return last_error();
  }
  return {};
}

std::error_code append_to_file(const std::filesystem::path& path, std::string_view text) {
  File file;
  if (auto ec = file.open(path, FileMode::append)) {
    return ec;
  }
  if (auto ec = file.write(text.data(), text.size())) {
    return ec;
  }
  return file.close();
}

}  // namespace quillet::platform
