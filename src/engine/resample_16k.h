#pragma once
// Converting mono samples to the 16 kHz the speech engine takes.

#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

inline constexpr std::uint32_t SPEECH_SAMPLE_RATE = 16000;
// Input samples the band-limited resampler takes at a time, so it works on bounded buffers.
inline constexpr std::size_t RESAMPLE_CHUNK = 4096;

// Samples at 16 kHz; never fails. 16 kHz input (or none) comes back unchanged.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// The same for any ratio (output rate / input rate): exactly round(n * ratio) samples, aligned
// to the input. When the band-limited resampler refuses, logs why and interpolates linearly.
std::vector<float> resample(std::span<const float> samples, double ratio);

// Straight-line interpolation between neighbouring samples; round(n * ratio) samples.
std::vector<float> linear_resample(std::span<const float> samples, double ratio);

// round(n * ratio) as a count: halves away from zero, negative or not-a-number as 0, too large
// as the largest count.
std::uint64_t resampled_length(std::size_t n, double ratio);

}  // namespace quillet
