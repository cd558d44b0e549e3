#pragma once
// The road of one dictation: the first trigger starts a recording, the second stops it; the
// recording is transcribed, optionally cleaned up, delivered into the focused program and
// recorded in the history, while the widget is told what is happening at each step.
//
// Every operation answers one JSON object: {"ok":true,"phase":"recording"} for a start,
// {"ok":true,"state":<done payload>,"text":<delivered text>} for a finished dictation, and
// {"ok":false,"error":<text>} for any refusal or failure.

#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "recorder/device_choice.h"

namespace quillet {

inline constexpr std::string_view HEARD_NOTHING = "heard nothing — check your microphone";
inline constexpr std::string_view SUPERSEDED = "superseded by a recovery";
inline constexpr std::string_view STALL_PAYLOAD_MESSAGE =
    "transcription stalled and was reset — the audio is in History";

// What every trigger runs: idle starts, recording stops, a stalled transcription is reset.
asio::awaitable<nlohmann::json> toggle_dictation(CoreHandle core);

asio::awaitable<nlohmann::json> start_dictation(CoreHandle core);

// Runs as long as the recorder, the engine, the clean-up and the delivery take.
asio::awaitable<nlohmann::json> stop_and_deliver(CoreHandle core);

// The widget's page command: the toggle's reply, always an object.
asio::awaitable<nlohmann::json> ui_toggle(CoreHandle core);

// Returns once no start is in progress: a stop or a recovery must not overtake a start that has
// claimed the phase but not yet announced the recording or failed.
asio::awaitable<void> wait_for_pending_start(CoreHandle core);

// The configured microphone; none when neither its id nor its label is set.
std::optional<MicrophoneChoice> microphone_choice(const Core& core);

std::string heard_nothing_message();

}  // namespace quillet
