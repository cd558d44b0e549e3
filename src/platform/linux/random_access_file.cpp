/*
 * Reads a file at given offsets through one read-only descriptor, which the object owns along with
 * the size found on opening. pread leaves the file position alone, so reads do not depend on each
 * other's order.
 */
#include "platform/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/atomic_file.h"

namespace quillet::platform {

Result<std::unique_ptr<RandomAccessFile>> RandomAccessFile::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return make_error(plain_error_text({errno, std::generic_category()}));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return make_error(std::move(text));
  }
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return make_error(std::strerror(EISDIR));
  }
  return std::unique_ptr<RandomAccessFile>(
      new RandomAccessFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::filesystem::path RandomAccessFile::reopen_path() const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd_);
}

RandomAccessFile::~RandomAccessFile() {
  ::close(fd_);
}

// Fewer bytes than `n` means the file ended: at offset 90 of a 100-byte file, asking for 20 gets
// 10, then 0, and returns 10.
Result<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, void* out, std::size_t n) {
  auto* dst = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return make_error(std::strerror(errno));
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace quillet::platform
