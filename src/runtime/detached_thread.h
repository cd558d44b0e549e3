#pragma once
// Plain threads that nobody joins (a download, the background setup), started so that a system
// that refuses a thread (out of threads or memory) gives the caller a failure to answer with,
// never an exception. Whatever the body owns (a lock guard, say) is released before the failure
// is returned, so the caller only has to undo its own marks.

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/result.h"

namespace quillet::runtime {

template <class F>
[[nodiscard]] Status start_detached_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    return make_error(fmt::format(
        "the system would not start another thread ({}) — close some programs or restart "
        "Quillet, then try again",
        e.code().message()));
  }
  return {};
}

}  // namespace quillet::runtime
