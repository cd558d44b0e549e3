/*
 * Hands out increasing tickets and stops runs by comparing them with a watermark, so one store can
 * stop many runs without a list of them.
 */
#include "engine/engine_counters.h"

#include <chrono>

namespace quillet {

std::atomic<std::uint64_t> ENGINE_RUN_SEQ{0};
std::atomic<std::uint64_t> ENGINE_ABORT_AT{0};
std::atomic<std::uint64_t> ENGINE_RUNS_ACTIVE{0};
std::atomic<std::uint64_t> ENGINE_PROGRESS_MS{0};

platform::Instant ProcessClock::start() const {
  static const platform::Instant origin = platform::monotonic_now();
  return origin;
}

std::uint64_t ProcessClock::now_ms() const {
  const platform::Instant origin = start();
  const platform::Instant now = platform::monotonic_now();
  if (now < origin) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
}

std::uint64_t begin_engine_run() {
  const std::uint64_t ticket = ENGINE_RUN_SEQ.fetch_add(1) + 1;
  // Comes before the count goes up, so that nobody sees an active run beside the stale progress
  // time of an earlier one.
  touch_engine_progress();
  ENGINE_RUNS_ACTIVE.fetch_add(1);
  return ticket;
}

void end_engine_run() {
  ENGINE_RUNS_ACTIVE.fetch_sub(1);
}

void touch_engine_progress() {
  ENGINE_PROGRESS_MS.store(PROCESS_CLOCK.now_ms());
}

bool engine_should_abort(std::uint64_t ticket) {
  touch_engine_progress();
  return ENGINE_ABORT_AT.load() >= ticket;
}

std::uint64_t raise_engine_abort_watermark() {
  const std::uint64_t target = ENGINE_RUN_SEQ.load();
  std::uint64_t current = ENGINE_ABORT_AT.load();
  // A failed exchange reloads `current`, so the loop ends once the watermark reaches the target.
  // With 5 tickets issued and the mark at 3, it becomes 5: runs 4 and 5 stop, 6 goes on.
  while (current < target && !ENGINE_ABORT_AT.compare_exchange_weak(current, target)) {
  }
  return current < target ? target : current;
}

}  // namespace quillet
