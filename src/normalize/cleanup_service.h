#pragma once
// The transcript clean-up as a dictation and a retry see it: given the dictation's settings, the
// raw transcript and the clean-up mode in force right now, it answers the cleaned text, or
// nothing, which means the raw transcript is used. It has no error of its own: a skip, a
// failure or a time-out inside it answers nothing and is logged there.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "settings/settings.h"

namespace quillet {

// `snapshot` is the whole record taken before the transcription; `live_mode` is the `cleanup`
// setting read again just before this call, so a change made meanwhile applies at once.
asio::awaitable<std::optional<std::string>> clean_up_transcript(Settings snapshot, std::string raw,
                                                                CleanupTier live_mode);

// Lets go of the clean-up's language model, now or, when a run holds it, as soon as that run
// is done; returns at once. Nothing happens when no model is loaded.
void spawn_cleanup_unload(std::string_view reason);

}  // namespace quillet
