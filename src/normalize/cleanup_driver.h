#pragma once
// The entry of the transcript clean-up, as a dictation and a retry call it: given the
// dictation's settings snapshot, the raw transcript and the `cleanup` mode in force right now,
// it answers the cleaned text, or nothing, which means the raw transcript is delivered.
//
// It never fails. "raw" answers nothing at once, touching no file and logging nothing. Both
// other modes first skip, with a logged reason, a transcript that is only white space and a
// dictation not known to be English. "lite" is decided inline with the word rules, line by line;
// "pro" goes on to the model path, the only place that suspends.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "settings/settings.h"

namespace quillet {

// `snapshot` is the record taken before the transcription; `live_mode` is the `cleanup` setting
// read again just before this call, which only "pro" consults.
asio::awaitable<std::optional<std::string>> clean_up_transcript(Settings snapshot,
                                                                std::string transcript,
                                                                CleanupTier live_mode);

// The language gate of both modes (and of the settings page's overview): a model id ending in
// ".en", the language "en", or "auto"/empty with a catalogue model that is English-only.
bool is_pinned_to_english(std::string_view model_id, std::string_view language);

// "lite" on a whole transcript: every line through the word rules, joined back with "\n" (a
// "\r" before a line feed is trimmed away). Nothing when the result equals the transcript.
std::optional<std::string> lite_clean_up_lines(std::string_view transcript);

}  // namespace quillet
