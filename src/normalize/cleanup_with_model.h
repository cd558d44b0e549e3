#pragma once
// The "pro" clean-up: the transcript rewritten by the local language model under a time budget,
// or nothing (the raw transcript is delivered) after a logged skip, refusal or failure. The
// driver calls it once the transcript has passed the emptiness and English gates.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "settings/settings.h"

namespace quillet {

asio::awaitable<std::optional<std::string>> clean_up_with_model(Settings snapshot,
                                                                std::string transcript,
                                                                CleanupTier live_mode);

}  // namespace quillet
