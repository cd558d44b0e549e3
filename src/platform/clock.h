#pragma once
// Wall and monotonic clocks behind one seam, so time-dependent code can be tested.

#include <chrono>
#include <cstdint>

namespace quillet::platform {

using WallTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

WallTime wall_now();
Instant monotonic_now();

// Whole milliseconds since 1970-01-01 00:00:00 UTC; a time before 1970 gives 0.
std::uint64_t unix_ms(WallTime t);
std::uint64_t now_unix_ms();

}  // namespace quillet::platform
