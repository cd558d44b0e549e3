#include "platform/file_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/atomic_file.h"

namespace quillet::platform {

namespace {
std::error_code last_error() {
  return {errno, std::generic_category()};
}
}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  try {
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      return std::nullopt;
    }
    return content;
  } catch (const std::ios_base::failure&) {
    // A folder opens like a file and fails only on the first read, by an exception.
    return std::nullopt;
  }
}

FileRead read_file(const std::filesystem::path& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.state = FileRead::State::missing;
    } else {
      out.state = FileRead::State::failed;
      out.error = last_error();
    }
    return out;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      out.state = FileRead::State::failed;
      out.error = last_error();
      out.bytes.clear();
    } else {
      out.state = FileRead::State::read;
    }
    break;
  }
  ::close(fd);
  return out;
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
  if (st.st_uid != ::geteuid()) {
    return make_error("it belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
    return make_error(error_text(last_error()));
  }
  return {};
}

}  // namespace quillet::platform
