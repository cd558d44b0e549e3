/*
 * Asks the kernel, through the /proc/self/exe link, where the running program lies, or returns the
 * system's error text.
 */
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/executable_path.h"

namespace quillet::platform {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return make_error(error_text(ec));
  }
  return path;
}

}  // namespace quillet::platform
