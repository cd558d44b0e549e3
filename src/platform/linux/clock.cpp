/*
 * Reads the system's wall and monotonic clocks and turns wall times into whole Unix milliseconds.
 */
#include "platform/clock.h"

namespace quillet::platform {

WallTime wall_now() {
  return std::chrono::system_clock::now();
}
Instant monotonic_now() {
  return std::chrono::steady_clock::now();
}

std::uint64_t unix_ms(WallTime t) {
  const auto since = t.time_since_epoch();
  // A time before 1970 gives 0 instead of wrapping to a huge value.
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_unix_ms() {
  return unix_ms(wall_now());
}

}  // namespace quillet::platform
