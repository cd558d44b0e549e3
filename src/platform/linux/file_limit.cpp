/*
 * Raises the process's soft limit on open files towards the caller's figure, within the hard
 * limit, and returns the limit then in force.
 */
#include "platform/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace quillet::platform {

std::uint64_t raise_open_file_limit(std::uint64_t at_most) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 1024;
  }
  const rlim_t wanted = files.rlim_max == RLIM_INFINITY
                            ? static_cast<rlim_t>(at_most)
                            : std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(at_most));
  // A higher soft limit is kept, so the result can exceed `at_most`; if setrlimit fails, `files`
  // still holds the old limit.
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      files = raised;
    }
  }
  return files.rlim_cur == RLIM_INFINITY ? at_most : static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace quillet::platform
