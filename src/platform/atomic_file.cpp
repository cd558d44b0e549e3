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

// The temporary name is ours alone: whatever sits there (a stale file of a save that died, or a
// link or FIFO planted there) goes first, so the file is made afresh, never written through a
// link and never waited on. A folder at the name stays, and the save fails.
int open_new_regular_file(const std::filesystem::path& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(mode));
}

}  // namespace

AtomicWriteError write_file_atomic(const std::filesystem::path& target,
                                   const std::filesystem::path& tmp, std::string_view content,
                                   unsigned mode) {
  using Stage = AtomicWriteError::Stage;
  // A folder in the file's place cannot be renamed over: refuse before a temporary file is left
  // behind for nothing. A link there is replaced by the rename, not followed.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {Stage::replace, std::make_error_code(std::errc::is_a_directory)};
  }
  const int fd = open_new_regular_file(tmp, mode);
  if (fd < 0) {
    return {Stage::write, last_error()};
  }
  // A failed save leaves nothing of itself behind (a full folder would otherwise keep it).
  const auto failed = [&](Stage stage, std::error_code ec, bool open) -> AtomicWriteError {
    if (open) {
      ::close(fd);
    }
    ::unlink(tmp.c_str());
    return {stage, ec};
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failed(Stage::write, last_error(), true);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    return failed(Stage::write, last_error(), true);
  }
  if (::close(fd) != 0) {
    return failed(Stage::write, last_error(), false);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return failed(Stage::replace, last_error(), false);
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

std::string plain_error_text(const std::error_code& code) {
  if (code.category() == std::generic_category() &&
      (code.value() == EMFILE || code.value() == ENFILE)) {
    return "the system ran out of open files — close some programs, or restart Quillet, and try "
           "again";
  }
  return error_text(code);
}

}  // namespace quillet::platform
