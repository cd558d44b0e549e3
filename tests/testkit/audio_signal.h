#pragma once
// Reading and measuring sound in tests: 16-bit PCM WAV files and raw recordings, their levels,
// loudness envelopes, and where one sound sits inside a longer one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quillet::testkit {

struct WavFile {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint16_t format_tag = 0;
  std::uint32_t riff_size = 0;  // the header fields as written
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;  // interleaved, every sample of the data chunk's bytes
};

// Walks the chunks of a 16-bit PCM WAV file; throws on anything else. The samples are the bytes
// after the "data" header, whatever its size field says.
WavFile read_wav(const std::filesystem::path& path);
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const std::int16_t> samples);

std::vector<std::int16_t> read_raw_s16(const std::filesystem::path& path);

// The average of the channels of each frame, on the scale where full scale is 1.0.
std::vector<double> to_mono(std::span<const std::int16_t> samples, unsigned channels);
// Channel `channel` of each frame, raw.
std::vector<std::int16_t> channel_of(std::span<const std::int16_t> samples, unsigned channels,
                                     unsigned channel);

double rms(std::span<const double> x);
double peak(std::span<const double> x);

// RMS over consecutive windows of `window_seconds`.
std::vector<double> envelope(std::span<const double> x, unsigned rate,
                             double window_seconds = 0.01);

// Pearson correlation of two series of the same length.
double correlation(std::span<const double> a, std::span<const double> b);

struct Placement {
  std::size_t offset = 0;   // where the source starts in the recording, in windows
  std::size_t overlap = 0;  // windows compared: the source, or as much of it as was recorded
  double correlation = -1.0;
};
// Where the envelope of a source sound best matches a recording of it that may begin with
// silence and may end before the source does; at least `min_overlap` windows are compared.
Placement best_placement(std::span<const double> source, std::span<const double> recording,
                         std::size_t min_overlap);

}  // namespace quillet::testkit
