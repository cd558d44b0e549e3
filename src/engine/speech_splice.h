#pragma once
// Keeping only the stretches of 16 kHz audio that the voice-activity model marked as speech.
// The detection itself runs in the speech engine; this is what becomes of its segments.

#include <cstddef>
#include <span>
#include <vector>

namespace quillet {

// A speech stretch as the voice-activity model reports it, in hundredths of a second.
struct SpeechSegment {
  float t0 = 0;
  float t1 = 0;
};

// 0.1 s at 16 kHz: the tail kept after each stretch but the last, and the silence put after it.
inline constexpr std::size_t SPEECH_GAP_SAMPLES = 1600;

// t / 100 * 16000 + 0.5, truncated; negative gives 0, too large the largest index.
std::size_t speech_time_to_index(float t);

// The stretches in order, each but the last with its tail and followed by SPEECH_GAP_SAMPLES
// zeros. Stretch ends are limited to the end of the audio (the last sample can be kept); a
// stretch that starts at or after its end adds nothing, not even the silence. Empty when
// nothing was kept.
std::vector<float> splice_speech(std::span<const float> samples,
                                 std::span<const SpeechSegment> segments);

}  // namespace quillet
