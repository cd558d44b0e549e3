#pragma once
// A recording as the speech engine wants it: mono float samples at the file's own rate.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/result.h"

namespace quillet {

struct Recording {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  std::uint32_t sample_rate = 0;
};

// Fails with "open recording: {}" (the file or its header) or "read recording: {}" (its
// samples), the reader's text filled in.
Result<Recording> read_recording(const std::filesystem::path& path);

// One output sample per group of `channels` input samples: their float sum, in order, divided
// by `channels` (also for a shorter last group). One channel (or 0) copies the input.
std::vector<float> average_channels(std::span<const float> interleaved, unsigned channels);

}  // namespace quillet
