#include "engine/vad_segments.h"

#include <cstdint>

#include "engine/vad_model_file.h"

namespace quillet {

namespace {

constexpr std::int64_t RATE = 16000;
constexpr float THRESHOLD = 0.5f;
// Once in speech, a window must fall this far below the threshold to count as silence.
constexpr float END_THRESHOLD = THRESHOLD - 0.15f;
constexpr std::int64_t MIN_SILENCE = RATE * 100 / 1000;
constexpr std::int64_t MIN_SPEECH = RATE * 250 / 1000;
constexpr std::int64_t MERGE_GAP = RATE * 200 / 1000;
constexpr std::int64_t PAD = RATE * 30 / 1000;

struct Span {
  std::int64_t start, end;
};

float to_centiseconds(std::int64_t samples) {
  return static_cast<float>(
      static_cast<std::int64_t>(static_cast<double>(samples) / RATE * 100.0 + 0.5));
}

}  // namespace

std::vector<SpeechSegment> speech_segments_from_probabilities(
    std::span<const float> probabilities) {
  const auto windows = static_cast<std::int64_t>(probabilities.size());
  const std::int64_t audio_end = windows * VAD_WINDOW;

  // Without a length limit the engine's splitting of long stretches never happens (it would
  // take some 18 hours of unbroken speech), so it has no counterpart here.
  std::vector<Span> speech;
  bool in_speech = false;
  std::int64_t start = 0;
  // Where the silence now running began; 0 while none is (a silence never starts at 0, since
  // speech has to come first).
  std::int64_t silence_start = 0;
  for (std::int64_t i = 0; i < windows; ++i) {
    const float p = probabilities[static_cast<std::size_t>(i)];
    const std::int64_t at = i * VAD_WINDOW;
    if (p >= THRESHOLD) {
      silence_start = 0;
      if (!in_speech) {
        in_speech = true;
        start = at;
      }
      continue;
    }
    if (!in_speech || p >= END_THRESHOLD) {
      continue;
    }
    if (silence_start == 0) {
      silence_start = at;
    }
    if (at - silence_start < MIN_SILENCE) {
      continue;
    }
    if (silence_start - start > MIN_SPEECH) {
      speech.push_back({start, silence_start});
    }
    silence_start = 0;
    in_speech = false;
  }
  if (in_speech && audio_end - start > MIN_SPEECH) {
    speech.push_back({start, audio_end});
  }

  std::vector<Span> joined;
  for (const Span& s : speech) {
    if (!joined.empty() && s.start - joined.back().end < MERGE_GAP) {
      joined.back().end = s.end;
    } else {
      joined.push_back(s);
    }
  }
  std::erase_if(joined, [](const Span& s) { return s.end - s.start < MIN_SPEECH; });

  for (std::size_t i = 0; i < joined.size(); ++i) {
    Span& s = joined[i];
    if (i == 0) {
      s.start = s.start > PAD ? s.start - PAD : 0;
    }
    if (i + 1 < joined.size()) {
      Span& next = joined[i + 1];
      const std::int64_t gap = next.start - s.end;
      // Joining leaves gaps of at least 200 ms, so the padding never meets in the middle; the
      // rule for it is kept so that this stays the engine's rule whatever the settings.
      if (gap < 2 * PAD) {
        s.end += gap / 2;
        next.start = next.start > gap / 2 ? next.start - gap / 2 : 0;
      } else {
        s.end = s.end + PAD < audio_end ? s.end + PAD : audio_end;
        next.start = next.start > PAD ? next.start - PAD : 0;
      }
    } else {
      s.end = s.end + PAD < audio_end ? s.end + PAD : audio_end;
    }
  }

  std::vector<SpeechSegment> out;
  out.reserve(joined.size());
  for (const Span& s : joined) {
    out.push_back({to_centiseconds(s.start), to_centiseconds(s.end)});
  }
  return out;
}

}  // namespace quillet
