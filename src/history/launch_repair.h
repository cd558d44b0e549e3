#pragma once
// At start-up, an entry still "recording" or "transcribing" belongs to a run that ended in the
// middle of a dictation. It becomes "interrupted" and keeps its recording for a retry.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quillet {

inline constexpr std::string_view RECOVERED_RECORDING_ERROR =
    "interrupted — the recording was recovered, press Transcribe again";
inline constexpr std::string_view STOPPED_BEFORE_FINISH_ERROR =
    "interrupted — the app stopped before this finished";

// Mends a recording's header if need be and answers whether it holds audio.
using RecordingCheck = std::function<bool(const std::filesystem::path&)>;

// Under HISTORY_LOCK: every entry in flight becomes "interrupted", with the recovered text when
// it names a recording in which `has_audio_after_repair` finds audio, else the stopped text.
// When any changed, saves once (the result is ignored) and notes the number on stderr.
// Answers how many entries changed.
std::size_t repair_history_at_launch(const RecordingCheck& has_audio_after_repair);

// The same, mending each recording with `repair_wav_header`.
std::size_t repair_history_at_launch();

}  // namespace quillet
