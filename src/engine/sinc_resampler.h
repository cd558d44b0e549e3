#pragma once
// A band-limited resampler for one channel: windowed sinc, fixed ratio, fixed input chunks.
//
// The settings are fixed because the transcripts depend on them: sinc length 128, a table of
// 128 x 128 windowed sinc points read with linear interpolation between neighbouring points,
// the Blackman-Harris window squared, and a cutoff of 0.95 of the Nyquist frequency of the lower
// of the two rates. The ratio never changes while a resampler lives.

#include <cstddef>
#include <span>
#include <vector>

#include "platform/result.h"

namespace quillet {

class SincResampler {
 public:
  static constexpr std::size_t SINC_LEN = 128;
  static constexpr std::size_t OVERSAMPLING = 128;

  // ratio = output rate / input rate. Refused when it is not a finite number above 0.
  static Result<SincResampler> create(double ratio, std::size_t chunk_size);

  std::size_t chunk_size() const { return chunk_size_; }
  // Output samples that come before the first input sample's moment: SINC_LEN * ratio / 2,
  // truncated.
  std::size_t output_delay() const { return delay_; }

  // Takes exactly chunk_size() input samples and appends the outputs they complete.
  Status process(std::span<const float> chunk, std::vector<float>& out);
  // Takes fewer samples (none flushes the filter); the rest of the chunk is silence.
  Status process_partial(std::span<const float> chunk, std::vector<float>& out);

 private:
  SincResampler(double ratio, std::size_t chunk_size);
  void run(std::vector<float>& out);

  double ratio_;
  std::size_t chunk_size_;
  std::size_t delay_;
  // OVERSAMPLING + 1 phases of SINC_LEN taps each, phase p holding the table points p, p + 128,
  // ... in the order they meet the input, so an output is two straight dot products.
  std::vector<float> phases_;
  // Input history; buffer index b is input sample b - SINC_LEN (the first SINC_LEN are silence).
  std::vector<float> buffer_;
  std::size_t buffer_start_ = 0;  // buffer index of buffer_[0]
  std::size_t next_output_ = 0;
};

}  // namespace quillet
