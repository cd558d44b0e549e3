#pragma once
// The waits and limits of the dictation core, and the clocks it reads. The defaults are the
// product's; tests shorten the waits and put clocks of their own in place to reach a stall or a
// return to idle without sitting through it.

#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/engine_counters.h"
#include "paste/deliver_text.h"
#include "platform/clock.h"

namespace quillet {

struct CoreTimings {
  // Between two looks of the watchdog.
  std::chrono::milliseconds watchdog_tick{10'000};
  // The widget goes back to idle this long after an error payload,
  std::chrono::milliseconds error_idle{8'000};
  // after a done payload with the preview switched off,
  std::chrono::milliseconds preview_off_idle{6'000};
  // and after one with the preview on, `previewSeconds` (clamped to 2..10) times this.
  std::chrono::milliseconds preview_second{1'000};
  // The paste keys must be sent within this.
  std::chrono::milliseconds paste_limit = INJECTION_TIME_LIMIT;
  // How long the microphone test records.
  std::chrono::milliseconds mic_test_length{1'500};
  // An engine run that has shown no progress for longer than this is hung.
  std::uint64_t stall_no_progress_ms = 60'999;
  // A transcription phase may last max(floor, factor x the recording's length) seconds.
  std::uint64_t stall_ceiling_floor_s = 300;
  std::uint64_t stall_ceiling_factor = 3;
  // The launch-time setup waits this long before it takes "setup.lock", so that start-up is over.
  std::chrono::milliseconds setup_delay{2'000};
};

struct CoreClocks {
  // Ids, "startedMs" and "atMs" come from this one.
  std::function<platform::WallTime()> wall = platform::wall_now;
  // How long a transcription phase has lasted.
  std::function<platform::Instant()> monotonic = platform::monotonic_now;
  // The engine's clock, on which its last progress is noted.
  std::function<std::uint64_t()> process_ms = [] { return PROCESS_CLOCK.now_ms(); };
};

}  // namespace quillet
