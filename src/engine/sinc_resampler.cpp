#include "engine/sinc_resampler.h"

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace quillet {

namespace {

constexpr std::size_t S = SincResampler::SINC_LEN;
constexpr std::size_t OS = SincResampler::OVERSAMPLING;

double blackman_harris_squared(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * u;
  const double v = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
  return v * v;
}

// Eight independent sums let the compiler use the vector unit without reordering one sum.
float dot(const float* x, const float* taps) {
  std::array<float, 8> acc{};
  for (std::size_t k = 0; k < S; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      acc[j] += x[k + j] * taps[k + j];
    }
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

Result<SincResampler> SincResampler::create(double ratio, std::size_t chunk_size) {
  if (!(ratio > 0)) {
    return make_error(
        fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be > 0", ratio));
  }
  if (!std::isfinite(ratio)) {
    return make_error(
        fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be finite", ratio));
  }
  if (chunk_size == 0) {
    return make_error("Invalid chunk size provided: 0. chunk size must be > 0");
  }
  return SincResampler(ratio, chunk_size);
}

SincResampler::SincResampler(double ratio, std::size_t chunk_size)
    : ratio_(ratio),
      chunk_size_(chunk_size),
      delay_(static_cast<std::size_t>(static_cast<double>(S) * ratio / 2.0)) {
  // Cutoff as a fraction of the input's Nyquist frequency: below the output's when shrinking.
  const double cutoff = ratio >= 1.0 ? 0.95 : 0.95 * ratio;
  constexpr std::size_t N = S * OS;
  // Point j sits at (j - N/2) / OS input samples from the kernel's centre; j = N closes the last
  // phase's interpolation and equals the (near-zero) window edge.
  std::vector<double> table(N + 1);
  double sum = 0.0;
  for (std::size_t j = 0; j <= N; ++j) {
    const double t = (static_cast<double>(j) - static_cast<double>(N) / 2.0) / OS;
    const double x = std::numbers::pi * cutoff * t;
    const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
    table[j] = cutoff * sinc * blackman_harris_squared(static_cast<double>(j) / N);
    if (j < N) {
      sum += table[j];
    }
  }
  // Unit gain at 0 Hz: every phase's taps sum to about sum / OS.
  const double scale = static_cast<double>(OS) / sum;
  phases_.resize((OS + 1) * S);
  for (std::size_t p = 0; p <= OS; ++p) {
    for (std::size_t k = 0; k < S; ++k) {
      phases_[p * S + k] = static_cast<float>(table[(S - 1 - k) * OS + p] * scale);
    }
  }
  buffer_.assign(S, 0.0f);
  buffer_.reserve(S + chunk_size_ * 2);
}

Status SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != chunk_size_) {
    return make_error(fmt::format("Expected {} input samples, got {}", chunk_size_, chunk.size()));
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  run(out);
  return {};
}

Status SincResampler::process_partial(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() > chunk_size_) {
    return make_error(
        fmt::format("Expected at most {} input samples, got {}", chunk_size_, chunk.size()));
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  buffer_.resize(buffer_.size() + (chunk_size_ - chunk.size()), 0.0f);
  run(out);
  return {};
}

void SincResampler::run(std::vector<float>& out) {
  const std::size_t end = buffer_start_ + buffer_.size();
  for (;;) {
    // Output i is the input's value at i / ratio - S/2 (the delay), i.e. buffer position
    // i / ratio + S/2; its taps cover S buffer samples starting at floor(pos) - S/2 + 1.
    const double pos = static_cast<double>(next_output_) / ratio_ + static_cast<double>(S) / 2.0;
    const double whole = std::floor(pos);
    const auto first = static_cast<std::size_t>(whole) - S / 2 + 1;
    if (first + S > end) {
      break;
    }
    const double phase = (pos - whole) * OS;
    const auto p = std::min(static_cast<std::size_t>(phase), OS - 1);
    const auto f = static_cast<float>(phase - static_cast<double>(p));
    const float* x = buffer_.data() + (first - buffer_start_);
    const float a = dot(x, phases_.data() + p * S);
    const float y = f == 0.0f ? a : a + f * (dot(x, phases_.data() + (p + 1) * S) - a);
    out.push_back(y);
    ++next_output_;
  }
  // Keep what the next output still needs.
  const double pos = static_cast<double>(next_output_) / ratio_ + static_cast<double>(S) / 2.0;
  const auto keep_from = std::min(static_cast<std::size_t>(std::floor(pos)) - S / 2 + 1, end);
  if (keep_from > buffer_start_) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from - buffer_start_));
    buffer_start_ = keep_from;
  }
}

}  // namespace quillet
