/*
 * Keeps bytes in an anonymous in-memory file that `append` fills and that lives as long as its
 * descriptor, which the object owns.
 */
#include "platform/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillet::platform {

Result<std::unique_ptr<MemoryFile>> MemoryFile::create(std::string_view name) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    return make_error(std::strerror(errno));
  }
  return std::unique_ptr<MemoryFile>(new MemoryFile(fd));
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

Status MemoryFile::append(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  // A write may take fewer bytes than asked, so the loop moves on by what was written.
  while (n > 0) {
    const ssize_t written = ::write(fd_, p, n);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return make_error(std::strerror(errno));
    }
    p += written;
    n -= static_cast<std::size_t>(written);
  }
  return {};
}

// Only this process can use the path, and only while the object lives.
std::filesystem::path MemoryFile::reopen_path() const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd_);
}

}  // namespace quillet::platform
