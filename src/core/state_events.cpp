/*
 * Numbers each widget event through the shared `state_seq`, so that a delayed return to idle can
 * tell whether it is out of date. A caller passes the number from emit_state to schedule_idle,
 * whose task compares it again after waiting.
 */
#include "core/state_events.h"

#include <algorithm>
#include <utility>

#include "runtime/runtime.h"

namespace quillet {

std::uint64_t emit_state(Core& core, nlohmann::json payload) {
  const std::uint64_t seq = core.state_seq.fetch_add(1) + 1;
  // The widget may be gone or rebuilding; the dictation goes on as if it had been told.
  try {
    core.app->emit_to("widget", "ql-state", payload);
  } catch (...) {
  }
  return seq;
}

void remember_state(Core& core, const nlohmann::json& payload) {
  nlohmann::json copy = payload;
  if (copy.is_object()) {
    copy["atMs"] = core.unix_now_ms();
  }
  core.set_last_outcome(std::move(copy));
}

asio::awaitable<void> idle_after_delay(CoreHandle core, std::uint64_t seq,
                                       std::chrono::milliseconds delay) {
  co_await runtime::sleep(delay);
  // If event 7 asked for idle and event 8 has gone out since, the widget is left showing event 8.
  if (core->state_seq.load() == seq) {
    emit_state(*core, {{"phase", "idle"}});
  }
}

void schedule_idle(CoreHandle core, std::uint64_t seq, std::chrono::milliseconds delay) {
  runtime::spawn(idle_after_delay(std::move(core), seq, delay));
}

std::optional<std::uint64_t> busy_elapsed(const Core& core) {
  const std::optional<platform::Instant> since = core.busy_since();
  if (!since) {
    return std::nullopt;
  }
  const platform::Instant now = core.clocks.monotonic();
  // A start at or after `now` counts as 0; a negative difference would become huge when cast to
  // unsigned.
  if (now <= *since) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
}

std::chrono::milliseconds idle_delay_after_done(const Settings& settings,
                                                const CoreTimings& timings) {
  if (!settings.previewEnabled) {
    return timings.preview_off_idle;
  }
  // A setting of 0 counts as 2 and 30 as 10.
  const std::uint32_t seconds = std::clamp<std::uint32_t>(settings.previewSeconds, 2, 10);
  return timings.preview_second * seconds;
}

}  // namespace quillet
