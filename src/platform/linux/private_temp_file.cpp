#include "platform/private_temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

std::string last_error_text() {
  return error_text(std::error_code(errno, std::generic_category()));
}

}  // namespace

Result<PrivateTempFile> PrivateTempFile::create(const std::string& stem, const std::string& name) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    return make_error(error_text(ec));
  }
  // mkdtemp picks a name no one holds and makes the folder with mode 0700 in one step.
  std::string pattern = (base / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return make_error(last_error_text());
  }
  fs::path folder = pattern;
  fs::path file = folder / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string error = last_error_text();
    fs::remove(folder, ec);
    return make_error(std::move(error));
  }
  ::close(fd);
  return PrivateTempFile(std::move(folder), std::move(file));
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

PrivateTempFile::~PrivateTempFile() {
  if (folder_.empty()) {
    return;
  }
  // A failed deletion is left behind: the folder is ours alone, nobody is harmed by it.
  std::error_code ec;
  fs::remove(file_, ec);
  fs::remove(folder_, ec);
}

}  // namespace quillet::platform
