#pragma once
// The voice-activity model's speech probability for every window of a recording, computed the
// fast way. The engine's own detection builds and runs a graph of the whole network for each
// 32 ms window, and the cost of starting those many small steps is most of its time. Yet only
// the LSTM carries anything from one window to the next: the spectrum and the encoder's
// convolutions depend on the window alone. So these run for many windows at once, as one graph
// per batch, and then the LSTM and the one-unit decoder step through the windows in order.
//
// The arithmetic is the engine's, step for step: windows of VAD_WINDOW samples (the last one
// padded with zeros), each mirrored by 64 samples at both ends, every convolution's input
// rounded to half precision as the engine's convolution does, the same gate order and state
// updates. The probabilities agree with the engine's to within the rounding of a different
// summation order (about 1e-6).

#include <span>
#include <vector>

#include "engine/vad_model_file.h"
#include "platform/result.h"

namespace quillet {

// One probability per window of 16 kHz `samples` (none for no samples), computed on `threads`
// threads of the tensor library.
[[nodiscard]] Result<std::vector<float>> speech_probabilities(const VadModel& model,
                                                              std::span<const float> samples,
                                                              int threads);

}  // namespace quillet
