#pragma once
// The forced recovery: whatever the dictation is doing, stop it and put the shared state back to
// idle, keeping its recording for a retry; and the reopening of windows that have gone.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"

namespace quillet {

inline constexpr std::string_view INTERRUPTED_BY_RESET = "interrupted by a reset — press Retry";

// Aborts engine runs begun so far, releases the microphone, marks the dictation's entry failed
// when it was still recording or transcribing, bumps the reset generation so that the dictation
// in flight discards its result, goes idle and shows the widget. Never fails; answers
// {"microphoneReleased":…,"ok":true,"stuckForSeconds":…|null,"wasPhase":…}.
asio::awaitable<nlohmann::json> force_reset(CoreHandle core);

// The page command: the reset's reply, unchanged.
asio::awaitable<nlohmann::json> recover_now(CoreHandle core);

// Shows the widget, and brings back the settings and history windows that are gone; present
// ones are left alone. Answers {"failed":[…],"ok":…,"rebuilt":[…],"shown":[…]}.
nlohmann::json reopen_all_windows(Core& core);

}  // namespace quillet
