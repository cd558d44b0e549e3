#pragma once
// From the voice-activity model's per-window speech probabilities to speech stretches, by the
// rules the speech engine applies (it does so only to probabilities it computed itself, so we
// apply them here to ours), with the settings the transcription uses: speech from a
// probability of 0.5, ending below 0.35 once 100 ms long; stretches of at least 250 ms, no
// length limit; stretches less than 200 ms apart joined; 30 ms of padding around each.

#include <span>
#include <vector>

#include "engine/speech_splice.h"

namespace quillet {

// The stretches of speech, in order, in hundredths of a second (whole numbers, as the engine
// gives them), for probabilities of consecutive VAD_WINDOW-sample windows at 16 kHz.
std::vector<SpeechSegment> speech_segments_from_probabilities(std::span<const float> probabilities);

}  // namespace quillet
