#include "normalize/cleanup_model_slot.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "normalize/cleanup_log.h"

namespace quillet {

namespace {

void cleanup_unload_thread(CleanupModelHandle slot, std::string reason) {
  {
    auto guard = slot->mutex.lock();
    if (guard) {
      unload_cleanup_model(*slot, reason);
    }
  }
  slot->unloads_pending.fetch_sub(1);
}

void cleanup_idle_watchdog(CleanupModelHandle slot) {
  for (;;) {
    slot->clock.sleep_tick();
    bool idle_long_enough = false;
    {
      auto guard = slot->mutex.lock();
      if (!guard) {
        // Poisoned: nothing can load a model any more, so nothing is left to watch.
        slot->watchdog_running.store(false);
        return;
      }
      if (!slot->content) {
        // Cleared before the lock goes: a load that takes the lock next must find no watchdog
        // and start its own, or its model would never be unloaded for idleness.
        slot->watchdog_running.store(false);
        return;
      }
      const platform::Instant now = slot->now();
      const platform::Instant used = slot->content->last_used;
      const auto idle = used < now ? std::chrono::floor<std::chrono::seconds>(now - used)
                                   : std::chrono::seconds{0};
      idle_long_enough = idle >= CLEANUP_IDLE_LIMIT;
    }
    if (idle_long_enough) {
      slot->watchdog_running.store(false);
      spawn_cleanup_unload(slot, UNLOAD_IDLE);
      return;
    }
  }
}

}  // namespace

CleanupWatchdogClock real_watchdog_clock() {
  return CleanupWatchdogClock{[] { std::this_thread::sleep_for(CLEANUP_WATCHDOG_TICK); },
                              [] { return platform::monotonic_now(); }};
}

CleanupModelHandle make_cleanup_model(CleanupWatchdogClock clock) {
  return std::make_shared<CleanupModel>(std::move(clock));
}

const CleanupModelHandle& cleanup_model() {
  // Never destroyed: the model's library must not be torn down while the process exits.
  static const auto* slot = new CleanupModelHandle(make_cleanup_model());
  return *slot;
}

bool start_cleanup_watchdog(const CleanupModelHandle& slot) {
  if (slot->watchdog_running.exchange(true)) {
    return false;  // the one that exists watches the new model as well
  }
  try {
    std::thread(cleanup_idle_watchdog, slot).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the model stays loaded without a watchdog, and the next load tries
    // again.
    slot->watchdog_running.store(false);
    return false;
  }
  return true;
}

void spawn_cleanup_unload(const CleanupModelHandle& slot, std::string_view reason) {
  auto attempt = slot->mutex.try_lock();
  if (std::holds_alternative<PoisonableMutex::Guard>(attempt)) {
    unload_cleanup_model(*slot, reason);
    return;
  }
  if (std::get<PoisonableMutex::Refusal>(attempt) == PoisonableMutex::Refusal::poisoned) {
    return;
  }
  slot->unloads_pending.fetch_add(1);
  try {
    std::thread(cleanup_unload_thread, slot, std::string(reason)).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the request waits here for the holder instead.
    cleanup_unload_thread(slot, std::string(reason));
  }
}

void spawn_cleanup_unload(std::string_view reason) {
  spawn_cleanup_unload(cleanup_model(), reason);
}

void unload_cleanup_model(CleanupModel& slot, std::string_view reason) {
  std::optional<LoadedCleanupModel> record = std::exchange(slot.content, std::nullopt);
  if (!record) {
    return;
  }
  record.reset();
  log_cleanup_line(fmt::format("unloaded {} ({})", CLEANUP_MODEL_NAME, reason));
}

}  // namespace quillet
