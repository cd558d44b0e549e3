/*
 * Joins the marked stretches into one new buffer, checking their sample indices against the audio
 * before copying.
 */
#include "engine/speech_splice.h"

#include <algorithm>
#include <limits>

namespace quillet {

std::size_t speech_time_to_index(float t) {
  const double v = static_cast<double>(t) / 100.0 * 16000.0 + 0.5;
  // Negated so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) {
    return 0;
  }
  // Converting a double too large for the integer type is undefined behaviour.
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(v);
}

std::vector<float> splice_speech(std::span<const float> samples,
                                 std::span<const SpeechSegment> segments) {
  std::vector<float> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    const std::size_t start = speech_time_to_index(segments[i].t0);
    std::size_t end = speech_time_to_index(segments[i].t1);
    // Past the end of the audio the tail changes nothing, and the sum could overflow.
    if (!last && end <= samples.size()) {
      // With t1 = 200, end moves from 32000 to 33600.
      end += SPEECH_GAP_SAMPLES;
    }
    end = std::min(end, samples.size());
    // As end is within the audio, passing this check proves start is too, keeping both iterators
    // valid.
    if (end <= start) {
      continue;
    }
    out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(start),
               samples.begin() + static_cast<std::ptrdiff_t>(end));
    if (!last) {
      out.insert(out.end(), SPEECH_GAP_SAMPLES, 0.0f);
    }
  }
  return out;
}

}  // namespace quillet
