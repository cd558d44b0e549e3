#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/atomic_file.h"

namespace quillet::platform {

namespace {
std::error_code last_error() {
  return {errno, std::generic_category()};
}
}  // namespace

AtomicWriteError write_file_atomic(const std::filesystem::path& target,
                                   const std::filesystem::path& tmp, std::string_view content) {
  using Stage = AtomicWriteError::Stage;
  // A folder in the file's place cannot be renamed over: refuse before a temporary file is left
  // behind for nothing.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {Stage::replace, std::make_error_code(std::errc::is_a_directory)};
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return {Stage::write, last_error()};
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      auto ec = last_error();
      ::close(fd);
      return {Stage::write, ec};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return {Stage::write, ec};
  }
  if (::close(fd) != 0) {
    return {Stage::write, last_error()};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return {Stage::replace, last_error()};
  }
  // Make the rename itself durable; a failure here leaves the new file in place, so it is no error.
  int dir = ::open(target.has_parent_path() ? target.parent_path().c_str() : ".",
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string error_text(const std::error_code& code) {
  std::string s = code.message();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) {
    s.pop_back();
  }
  return s;
}

}  // namespace quillet::platform
