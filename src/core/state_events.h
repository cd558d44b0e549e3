#pragma once
// The "ql-state" event that tells the widget what the dictation is doing, the remembered last
// outcome that the status object shows, and the widget's delayed return to idle.

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"

namespace quillet {

// Sends "ql-state" with `payload` to the widget window; answers the new `state_seq`. The
// sequence advances first and always; a failed emission is ignored.
std::uint64_t emit_state(Core& core, nlohmann::json payload);

// Keeps a copy of a done or error payload as the last outcome, with "atMs" (now) added to an
// object.
void remember_state(Core& core, const nlohmann::json& payload);

// After `delay`, sends the idle payload, unless another "ql-state" event went out after the one
// that answered `seq`. Returns at once; the wait runs as a task of its own.
void schedule_idle(CoreHandle core, std::uint64_t seq, std::chrono::milliseconds delay);
asio::awaitable<void> idle_after_delay(CoreHandle core, std::uint64_t seq,
                                       std::chrono::milliseconds delay);

// Whole seconds since the transcription phase began; none outside it.
std::optional<std::uint64_t> busy_elapsed(const Core& core);

// When the widget goes back to idle after a done payload: `previewSeconds` clamped to 2..10
// with the preview on, the fixed time with it off.
std::chrono::milliseconds idle_delay_after_done(const Settings& settings,
                                                const CoreTimings& timings);

}  // namespace quillet
