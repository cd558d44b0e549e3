#pragma once
// The "pro" clean-up: the transcript rewritten by the local language model under a time budget,
// or nothing (the raw transcript is delivered) after a logged skip, refusal or failure. The
// driver calls it once the transcript has passed the emptiness and English gates.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "normalize/cleanup_budget.h"
#include "normalize/cleanup_model_slot.h"
#include "settings/settings.h"

namespace quillet {

asio::awaitable<std::optional<std::string>> clean_up_with_model(Settings snapshot,
                                                                std::string transcript,
                                                                CleanupTier live_mode);

// The facts the gates judge, gathered without waiting: the files by size, the token count exact
// when the slot is free and holds a model (else ⌈characters / 4⌉), the calibrated rates (else
// 30 and 20), and whether the model counts as loaded (a busy slot does, a poisoned one not).
ProFacts gather_pro_facts(CleanupModel& slot, const std::string& transcript);

}  // namespace quillet
