#pragma once
// The stall watchdog. Nothing in a dictation has a time limit, so a transcription that stops
// making progress, or runs far longer than its recording justifies, is found from outside and
// reset by force.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/core.h"

namespace quillet {

// Why the current transcription counts as stalled, or none: an engine run in flight without
// progress for too long, or a transcription phase past max(300 s, 3 x the recording).
std::optional<std::string> stall_reason(const Core& core);

// Looks every tick; on a stall, recovers. Never returns.
asio::awaitable<void> watchdog_loop(CoreHandle core);

// The reset after a stall: force_reset, then the stall's error payload, remembered and shown,
// and the widget's return to idle after the error delay.
asio::awaitable<void> recover_from_stall(CoreHandle core);

}  // namespace quillet
