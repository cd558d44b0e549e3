/*
 * Changes the sample rate of mono audio, with a sinc filter where possible and straight-line
 * interpolation otherwise. Both ways take their output length from the same rounding function, so
 * a fallback does not alter how many samples the caller gets.
 */
#include "engine/resample_16k.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/sinc_resampler.h"

namespace quillet {

namespace {

// Starts again from the whole input, so output from a filter that failed midway is never mixed
// with interpolated samples.
std::vector<float> fall_back(std::span<const float> samples, double ratio, const std::string& why) {
  log_note(fmt::format("sinc resample failed ({}) — falling back to linear", why));
  return linear_resample(samples, ratio);
}

}  // namespace

std::uint64_t resampled_length(std::size_t n, double ratio) {
  const double v = std::round(static_cast<double>(n) * ratio);
  // Written as a negation so that not-a-number, which fails every comparison, ends here too.
  if (!(v > 0)) {
    return 0;
  }
  // Converting a double of 2^64 or more to this type is undefined, so it is caught before the
  // cast.
  if (v >= 18446744073709551616.0) {  // 2^64
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(v);
}

std::vector<float> linear_resample(std::span<const float> samples, double ratio) {
  const auto length = resampled_length(samples.size(), ratio);
  std::vector<float> out;
  out.reserve(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    // Maps the output index back to an input position: at ratio 2, output 3 lies at 1.5, halfway
    // between samples 1 and 2. Past the last sample its value is held.
    const double p = static_cast<double>(i) / ratio;
    const auto k = static_cast<std::uint64_t>(std::floor(p));
    const float a = k < samples.size() ? samples[k] : 0.0f;
    const float b = k + 1 < samples.size() ? samples[k + 1] : a;
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out.push_back(a + (b - a) * f);
  }
  return out;
}

std::vector<float> resample(std::span<const float> samples, double ratio) {
  const auto length = resampled_length(samples.size(), ratio);
  auto made = SincResampler::create(ratio, RESAMPLE_CHUNK);
  if (!made) {
    return fall_back(samples, ratio, made.error());
  }
  SincResampler& rs = *made;
  const std::size_t delay = rs.output_delay();

  std::vector<float> out;
  out.reserve(delay + length + RESAMPLE_CHUNK);
  std::size_t at = 0;
  // Only full chunks go through here: 10000 samples make two, and the remaining 1808 go to
  // `process_partial`.
  for (; samples.size() - at >= RESAMPLE_CHUNK; at += RESAMPLE_CHUNK) {
    if (auto r = rs.process(samples.subspan(at, RESAMPLE_CHUNK), out); !r) {
      return fall_back(samples, ratio, r.error());
    }
  }
  if (at < samples.size()) {
    if (auto r = rs.process_partial(samples.subspan(at), out); !r) {
      return fall_back(samples, ratio, r.error());
    }
  }
  // The filter still holds the end of the input; silence pushes it out.
  while (out.size() < delay + length) {
    if (auto r = rs.process_partial({}, out); !r) {
      return fall_back(samples, ratio, r.error());
    }
  }
  // Drop the filter's delay so the output lines up with the input, and keep exactly `length`.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(delay));
  // The loop above left at least `delay + length` samples, so this only cuts off the surplus.
  out.resize(length, 0.0f);
  return out;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
  if (samples.empty() || sample_rate == SPEECH_SAMPLE_RATE) {
    return {samples.begin(), samples.end()};
  }
  // The cast comes before the division; in whole numbers 16000 / 48000 would be 0.
  return resample(samples, static_cast<double>(SPEECH_SAMPLE_RATE) / sample_rate);
}

}  // namespace quillet
