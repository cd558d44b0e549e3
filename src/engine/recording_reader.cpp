/*
 * Reads a WAV file whole and folds its interleaved channels into one, keeping the file's own
 * sample rate; changing the rate is left to the caller.
 */
#include "engine/recording_reader.h"

#include "engine/wav_reader.h"

namespace quillet {

std::vector<float> average_channels(std::span<const float> interleaved, unsigned channels) {
  if (channels <= 1) {
    return {interleaved.begin(), interleaved.end()};
  }
  std::vector<float> out;
  // Rounds the group count up so that a short last group has room: 5 samples in 2 channels give (5
  // + 2 - 1) / 2 = 3 outputs, the last being the fifth sample halved.
  out.reserve((interleaved.size() + channels - 1) / channels);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    const std::size_t end = std::min(interleaved.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t k = i; k < end; ++k) {
      sum += interleaved[k];
    }
    out.push_back(sum / divisor);
  }
  return out;
}

Result<Recording> read_recording(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) {
    return make_error("open recording: " + reader.error());
  }
  auto samples = reader->read_samples();
  if (!samples) {
    return make_error("read recording: " + samples.error());
  }
  Recording r;
  r.sample_rate = reader->layout().sample_rate;
  r.samples = average_channels(*samples, reader->layout().channels);
  return r;
}

}  // namespace quillet
