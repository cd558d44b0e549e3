/*
 * Reads and writes 16-bit PCM sound as bytes and measures it as numbers, so that a recording can
 * be set against its source. Interleaved samples come from a WAV or raw file, are folded to mono
 * doubles or split by channel, and then go to the level, envelope and correlation functions.
 * Nothing is shared between calls, and the byte helpers build every multi-byte value low byte
 * first, whatever the host's own order.
 */
#include "audio_signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testkit.h"

namespace quillet::testkit {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char comes first because plain char may be signed: a byte of 0xBB would
// otherwise widen to a negative number and fill the upper bits. The bytes 80 BB 00 00 give 48000.
// The caller makes sure four bytes exist at `at`.
std::uint32_t u32(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} |
         std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint16_t{static_cast<unsigned char>(b[at])} |
                                    std::uint16_t{static_cast<unsigned char>(b[at + 1])} << 8);
}

// `from` must not lie past the end, since the unsigned subtraction would wrap. An odd last byte is
// dropped.
std::vector<std::int16_t> samples_of(const std::string& bytes, std::size_t from) {
  std::vector<std::int16_t> out((bytes.size() - from) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(u16(bytes, from + 2 * i));
  }
  return out;
}

void put(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b.push_back(static_cast<char>(v >> (8 * i)));
  }
}

}  // namespace

// Walks the chunks after the 12-byte header until the data chunk, passing over unknown ones. The
// header's sizes are kept as declared, while the samples run to the end of the file, so the two
// can differ.
WavFile read_wav(const fs::path& path) {
  const std::string b = read_file(path);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path.string() + " is not a RIFF/WAVE file");
  }
  WavFile wav;
  wav.riff_size = u32(b, 4);
  std::size_t at = 12;
  bool have_format = false;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = u32(b, at + 4);
    if (id == "fmt ") {
      wav.format_tag = u16(b, at + 8);
      wav.channels = u16(b, at + 10);
      wav.sample_rate = u32(b, at + 12);
      wav.bits = u16(b, at + 22);
      have_format = true;
    } else if (id == "data") {
      // The format chunk has to come before the data, as the sample width is known only from it.
      if (!have_format || wav.bits != 16) {
        throw std::runtime_error(path.string() + ": not 16-bit PCM");
      }
      wav.data_size = size;
      wav.samples = samples_of(b, at + 8);
      return wav;
    }
    // Chunks start on even offsets: one of size 5 takes 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error(path.string() + " has no data chunk");
}

void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const std::int16_t> samples) {
  std::string b = "RIFF";
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
  // data header make 36. Two samples give 40, in a file of 48 bytes.
  put(b, data + 36, 4);
  b += "WAVEfmt ";
  put(b, 16, 4);
  put(b, 1, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  put(b, rate * channels * 2, 4);
  put(b, channels * 2u, 2);
  put(b, 16, 2);
  b += "data";
  put(b, data, 4);
  for (auto s : samples) {
    put(b, static_cast<std::uint16_t>(s), 2);
  }
  write_file(path, b);
}

std::vector<std::int16_t> read_raw_s16(const fs::path& path) {
  return samples_of(read_file(path), 0);
}

// `channels` must not be zero; an incomplete last frame is dropped. Dividing by 32768 keeps
// results from -1 up to just under 1: a stereo frame of 16384 and 0 becomes 0.25.
std::vector<double> to_mono(std::span<const std::int16_t> samples, unsigned channels) {
  std::vector<double> out(samples.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    for (unsigned c = 0; c < channels; ++c) {
      sum += samples[i * channels + c];
    }
    out[i] = sum / channels / 32768.0;
  }
  return out;
}

std::vector<std::int16_t> channel_of(std::span<const std::int16_t> samples, unsigned channels,
                                     unsigned channel) {
  std::vector<std::int16_t> out(samples.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = samples[i * channels + channel];
  }
  return out;
}

double rms(std::span<const double> x) {
  if (x.empty()) {
    return 0;
  }
  double sum = 0;
  for (double v : x) {
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(x.size()));
}

double peak(std::span<const double> x) {
  double p = 0;
  for (double v : x) {
    p = std::max(p, std::fabs(v));
  }
  return p;
}

std::vector<double> envelope(std::span<const double> x, unsigned rate, double window_seconds) {
  // At least one sample, or the loop below would never advance. At rate 8000 and half a second the
  // window is 4000, so 10000 samples give two values and the last 2000 are left out.
  const auto window = std::max<std::size_t>(1, static_cast<std::size_t>(rate * window_seconds));
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= x.size(); at += window) {
    out.push_back(rms(x.subspan(at, window)));
  }
  return out;
}

// Compares over the shorter length. Taking off the means and dividing by both spreads makes the
// result blind to constant offset and positive gain.
double correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) {
    return 0;
  }
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // A constant signal has no spread to divide by and counts as uncorrelated.
  return saa == 0 || sbb == 0 ? 0 : sab / std::sqrt(saa * sbb);
}

// Tries every offset and lets the source run past the recording's end as long as `min_overlap`
// samples remain. With 100 source samples, 250 recorded and a minimum of 80, offsets 0 to 170 are
// tried, the last over 80 samples.
Placement best_placement(std::span<const double> source, std::span<const double> recording,
                         std::size_t min_overlap) {
  Placement best;
  for (std::size_t off = 0; off + min_overlap <= recording.size(); ++off) {
    const std::size_t overlap = std::min(source.size(), recording.size() - off);
    // Reached only when the source itself is shorter than the minimum, so no later offset could do
    // better.
    if (overlap < min_overlap) {
      break;
    }
    const double c = correlation(source.first(overlap), recording.subspan(off, overlap));
    // Strictly greater, so the earliest of equal placements wins.
    if (c > best.correlation) {
      best = {off, overlap, c};
    }
  }
  return best;
}

}  // namespace quillet::testkit
