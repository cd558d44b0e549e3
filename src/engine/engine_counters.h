#pragma once
// Process-wide counters of the speech engine's runs. The stall watchdog reads them to tell a
// hung run from a long one, and the forced recovery raises the abort watermark to stop every
// run in flight; the runs themselves only take tickets, note progress and read the watermark.
//
// All of them are sequentially consistent atomics: the watchdog compares them with each other,
// so they must become visible in the order they were written.

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace quillet {

// Runs ever begun; a run's ticket is the value it raised this to (the first ticket is 1).
extern std::atomic<std::uint64_t> ENGINE_RUN_SEQ;
// A run whose ticket is at or below this stops at its next callback. Only ever raised.
extern std::atomic<std::uint64_t> ENGINE_ABORT_AT;
// Runs between their begin and their end.
extern std::atomic<std::uint64_t> ENGINE_RUNS_ACTIVE;
// The last sign of engine progress, in milliseconds on PROCESS_CLOCK.
extern std::atomic<std::uint64_t> ENGINE_PROGRESS_MS;

// The monotonic origin that engine progress and the watchdog's stall check share. It is fixed
// by the first caller of either member, from whichever thread.
class ProcessClock {
 public:
  platform::Instant start() const;
  // Whole milliseconds since start(); 0 should the clock ever read earlier than it.
  std::uint64_t now_ms() const;
};
inline constexpr ProcessClock PROCESS_CLOCK{};

// Takes the next ticket, notes progress, then counts the run as active; returns the ticket.
std::uint64_t begin_engine_run();
// The active count goes down by one; called exactly once per begin_engine_run.
void end_engine_run();
void touch_engine_progress();
// Notes progress and answers whether the run with this ticket has to stop.
bool engine_should_abort(std::uint64_t ticket);
// The forced recovery's stop: raises the watermark to the current ENGINE_RUN_SEQ unless it is
// already at least that high. Returns the watermark as it is afterwards.
std::uint64_t raise_engine_abort_watermark();

// One counted engine run: begins on construction and ends exactly once, at finish() or when it
// goes out of scope, so that no path (an exception included) leaves the active count raised,
// which the watchdog would take for a hung run.
class EngineRun {
 public:
  EngineRun() : ticket_(begin_engine_run()) {}
  ~EngineRun() { finish(); }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  std::uint64_t ticket() const { return ticket_; }
  void finish() {
    if (!finished_) {
      finished_ = true;
      end_engine_run();
    }
  }

 private:
  std::uint64_t ticket_;
  bool finished_ = false;
};

}  // namespace quillet
