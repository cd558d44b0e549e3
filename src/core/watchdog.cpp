/*
 * Polls the core for a stalled transcription and resets it. Each tick of watchdog_loop asks
 * stall_reason, which only reads; a reason is logged and handed to recover_from_stall, awaited
 * before the next tick.
 */
#include "core/watchdog.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/dictation.h"
#include "core/recovery.h"
#include "core/state_events.h"
#include "engine/engine_counters.h"
#include "platform/log.h"
#include "runtime/runtime.h"

namespace quillet {

std::optional<std::string> stall_reason(const Core& core) {
  if (core.phase() != Phase::transcribing) {
    return std::nullopt;
  }
  const std::uint64_t busy = busy_elapsed(core).value_or(0);

  const auto now = static_cast<std::int64_t>(core.clocks.process_ms());
  // Signed, because progress stamped after `now` was read gives a negative gap, which must not
  // wrap.
  const std::int64_t gap = now - static_cast<std::int64_t>(ENGINE_PROGRESS_MS.load());
  const std::uint64_t stalled_secs = gap > 0 ? static_cast<std::uint64_t>(gap) / 1000 : 0;
  // With no run active the progress stamp is merely old, so it proves nothing.
  if (ENGINE_RUNS_ACTIVE.load() != 0 &&
      gap > static_cast<std::int64_t>(core.timings.stall_no_progress_ms)) {
    return fmt::format("no transcription progress for {}s (busy {}s)", stalled_secs, busy);
  }

  const std::uint64_t recorded = core.recorded_secs.load();
  const std::uint64_t factor = core.timings.stall_ceiling_factor;
  // Saturates instead of overflowing. With factor 3 and floor 300, a 60 s recording gives 180,
  // raised to 300, and a 200 s one gives 600.
  std::uint64_t ceiling =
      factor != 0 && recorded > std::numeric_limits<std::uint64_t>::max() / factor
          ? std::numeric_limits<std::uint64_t>::max()
          : recorded * factor;
  ceiling = std::max(ceiling, core.timings.stall_ceiling_floor_s);
  if (busy > ceiling) {
    return fmt::format("busy {}s, past the {}s ceiling", busy, ceiling);
  }
  return std::nullopt;
}

asio::awaitable<void> recover_from_stall(CoreHandle core) {
  // The reset goes first so that the error is the later event, and its number guards the return to
  // idle.
  auto reset = force_reset(core);
  (void)co_await std::move(reset);
  const nlohmann::json payload = {{"phase", "error"}, {"message", STALL_PAYLOAD_MESSAGE}};
  remember_state(*core, payload);
  const std::uint64_t seq = emit_state(*core, payload);
  schedule_idle(core, seq, core->timings.error_idle);
}

asio::awaitable<void> watchdog_loop(CoreHandle core) {
  for (;;) {
    co_await runtime::sleep(core->timings.watchdog_tick);
    const std::optional<std::string> reason = stall_reason(*core);
    if (!reason) {
      continue;
    }
    platform::log_line(fmt::format("watchdog: {} — recovering", *reason));
    auto recovery = recover_from_stall(core);
    co_await std::move(recovery);
  }
}

}  // namespace quillet
