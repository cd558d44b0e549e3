#pragma once
// The one process-wide slot of the loaded clean-up model, its idle watchdog and the unload
// requests.
//
// The slot is a lock with a poisoned mark and a content that is empty or one loaded model. A
// clean-up run holds the lock for its whole length, the load included, so runs, loads and
// unloads take turns. A holder that ends by an exception marks the lock poisoned for the rest of
// the process: waiting for it then gives nothing, trying it answers `Refusal::poisoned`, and the
// model that was loaded stays where it is.
//
// Unload requests never wait for a run: an unload happens at once when the lock is free, else
// on a thread of its own once the holder lets go. The watchdog is one thread at most; it wakes
// every 30 s, holds the lock only to read when the model was last used, and asks for an "idle"
// unload after 300 whole seconds without use. It ends when it finds the slot empty or poisoned;
// the next load starts a new one. Unloads are logged, an unload of an empty slot is silent.
//
// Everything takes the slot as a handle, so tests can run their own slot with their own clock;
// the program uses the one `cleanup_model()` gives, which is never destroyed (the model's library
// must not be torn down while the process exits).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/poisonable_mutex.h"
#include "normalize/cleanup_model_types.h"
#include "platform/clock.h"

namespace quillet {

inline constexpr std::string_view CLEANUP_MODEL_NAME = "S1-mini";
inline constexpr std::chrono::seconds CLEANUP_WATCHDOG_TICK{30};
inline constexpr std::chrono::seconds CLEANUP_IDLE_LIMIT{300};

// The reasons of an unload, as they appear in its log line.
inline constexpr std::string_view UNLOAD_IDLE = "idle";
inline constexpr std::string_view UNLOAD_NOT_PRO = "cleanup is no longer set to Pro";
inline constexpr std::string_view UNLOAD_DELETED = "the model was deleted";

// A loaded model. `last_used` is on the slot's clock (`CleanupModel::now`): set when the record
// is made and again when a run begins; the watchdog measures idleness from it.
struct LoadedCleanupModel {
  std::unique_ptr<CleanupWeights> weights;
  std::unique_ptr<CleanupTokenizer> tokenizer;
  platform::Instant last_used{};
  std::uint32_t im_end_id = 0;
  std::uint32_t endoftext_id = 0;
};

// How the watchdog waits and what time it is: the real clock sleeps a whole tick; a test's own
// releases the ticks itself.
struct CleanupWatchdogClock {
  std::function<void()> sleep_tick;
  std::function<platform::Instant()> now;
};
CleanupWatchdogClock real_watchdog_clock();

struct CleanupModel {
  explicit CleanupModel(CleanupWatchdogClock c) : clock(std::move(c)) {}

  platform::Instant now() const { return clock.now(); }

  PoisonableMutex mutex;
  std::optional<LoadedCleanupModel> content;  // guarded by `mutex`
  // CLEANUP_WATCHDOG_RUNNING: true while a watchdog thread exists or is being started.
  std::atomic<bool> watchdog_running{false};
  // Unload threads started and not yet done; only read to know when they have all finished.
  std::atomic<int> unloads_pending{0};
  const CleanupWatchdogClock clock;
};
using CleanupModelHandle = std::shared_ptr<CleanupModel>;

CleanupModelHandle make_cleanup_model(CleanupWatchdogClock clock = real_watchdog_clock());

// The process-wide slot, made on first use (safe against concurrent first users).
const CleanupModelHandle& cleanup_model();

// Called by the load right after it filled the slot, with the lock still held: starts the
// watchdog unless one exists. True when this call started it.
bool start_cleanup_watchdog(const CleanupModelHandle& slot);

// Asks for the model to be unloaded with `reason` in the log line; returns at once.
void spawn_cleanup_unload(const CleanupModelHandle& slot, std::string_view reason);
void spawn_cleanup_unload(std::string_view reason);  // the process-wide slot

// Empties the slot and logs "unloaded S1-mini (<reason>)"; silent when it was empty. The caller
// holds the slot's lock.
void unload_cleanup_model(CleanupModel& slot, std::string_view reason);

}  // namespace quillet
