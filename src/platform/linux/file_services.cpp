/*
 * Reads whole files under a size cap, flushes a file to disk and takes group and world write
 * permission away from a folder. read_file tells three outcomes apart: a missing file returns a
 * default FileRead, a failure carries an error code, and a success carries the bytes;
 * read_whole_file folds the first two into no value. Refusals decided here travel as
 * std::error_code in a category of their own, so callers handle them like system errors.
 */
#include "platform/file_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace quillet::platform {

namespace {
std::error_code last_error() {
  return {errno, std::generic_category()};
}
}  // namespace

namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file refusal"; }
  std::string message(int code) const override {
    switch (static_cast<file_refusal>(code)) {
      case file_refusal::not_a_regular_file:
        return "it is not a regular file";
      case file_refusal::too_large:
        return "it is larger than any such file";
    }
    return "refused";
  }
};

FileRead failed_read(std::error_code error) {
  FileRead out;
  out.state = FileRead::State::failed;
  out.error = error;
  return out;
}

}  // namespace

std::error_code make_error_code(file_refusal refusal) {
  // An error_code keeps a pointer to its category and categories compare by address, so there is
  // one static instance that outlives the calls.
  static const FileRefusalCategory category;
  return {static_cast<int>(refusal), category};
}

FileRead read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer that never comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      return FileRead{};
    }
    return failed_read(last_error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const auto ec = last_error();
    ::close(fd);
    return failed_read(ec);
  }
  // The check is made on the open descriptor, so the file that passes it is the one read below,
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const bool folder = S_ISDIR(st.st_mode);
    log_line(fmt::format("{} is {}, not a file — it was left as it is and not read", path.string(),
                         folder ? "a folder" : "a device or a pipe"));
    return failed_read(folder ? std::make_error_code(std::errc::is_a_directory)
                              : make_error_code(file_refusal::not_a_regular_file));
  }
  // Closes `fd` itself, so its callers must return at once and not touch the descriptor again.
  auto too_large = [&] {
    ::close(fd);
    log_line(fmt::format(
        "{} is larger than {} bytes, more than any such file holds — it was left as it is and "
        "not read",
        path.string(), max_bytes));
    return failed_read(make_error_code(file_refusal::too_large));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large();
  }
  FileRead out;
  // Comes after the size check, so the reservation stays within `max_bytes`.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // The file may grow while it is read; the cap holds for what is read, not for the size.
      if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
        return too_large();
      }
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return failed_read(ec);
    }
    // A read of 0 bytes is the end of the file; an empty file therefore counts as read, with no
    // bytes.
    out.state = FileRead::State::read;
    break;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes) {
  FileRead read = read_file(path, max_bytes);
  if (read.state != FileRead::State::read) {
    return std::nullopt;
  }
  return std::move(read.bytes);
}

std::error_code sync_file_to_disk(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec;
  if (::fsync(fd) != 0) {
    ec = last_error();
  }
  // A failed close is reported too, but it does not replace an earlier fsync error.
  if (::close(fd) != 0 && !ec) {
    ec = last_error();
  }
  return ec;
}

Status make_folder_owner_writable_only(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat: a link planted in place of the folder would send our files wherever it points.
  if (::lstat(dir.c_str(), &st) != 0) {
    return make_error(error_text(last_error()));
  }
  if (S_ISLNK(st.st_mode)) {
    return make_error("it is a symbolic link, not a folder");
  }
  if (!S_ISDIR(st.st_mode)) {
    return make_error(error_text(std::make_error_code(std::errc::not_a_directory)));
  }
  // Compared with the effective user, so even root is refused a folder that someone else owns.
  if (st.st_uid != ::geteuid()) {
    return make_error("it belongs to another user");
  }
  // chmod runs just when there is a bit to clear: 0775 becomes 0755, and the mask 07777 carries
  // set-id and sticky bits over unchanged.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
    return make_error(error_text(last_error()));
  }
  return {};
}

}  // namespace quillet::platform
