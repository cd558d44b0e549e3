#pragma once
// The voice-activity model read from its file, ready for the tensor library: the file our build
// converts from the silero ONNX model (tools/silero_onnx_to_ggml.py writes it, the speech
// engine's own loader reads the same bytes). We read it ourselves because the engine keeps its
// tensors out of reach, and running the detection our own way needs them.
//
// The file is checked as strictly as the engine checks it, and more: the header must describe
// exactly the network the detection computes (512-sample windows, the four encoder convolutions,
// a 128-unit LSTM, one output), and every tensor must be present once with its shape and element
// type. A file that is cut short, grown or changed is refused with what was wrong, never read
// past its end.

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <filesystem>
#include <memory>

#include "platform/result.h"

namespace quillet {

// Samples per detection window, the encoder's convolutions, the LSTM's width.
inline constexpr int VAD_WINDOW = 512;
inline constexpr int VAD_ENCODER_LAYERS = 4;
inline constexpr int VAD_HIDDEN = 128;

struct VadEncoderLayer {
  ggml_tensor* weight = nullptr;  // f16 [kernel, in, out]
  ggml_tensor* bias = nullptr;    // f32 [out]
  int stride = 1;
};

// The weights live in host memory of the tensor library's processor back-end; the object owns
// them and frees them when it goes.
class VadModel {
 public:
  [[nodiscard]] static Result<VadModel> load(const std::filesystem::path& path);

  ggml_tensor* stft_basis = nullptr;  // f16 [256, 1, 258]: 129 real rows, then 129 imaginary
  std::array<VadEncoderLayer, VAD_ENCODER_LAYERS> encoder;
  ggml_tensor* lstm_ih_weight = nullptr;  // f32 [128, 512], gates i, f, g, o
  ggml_tensor* lstm_ih_bias = nullptr;    // f32 [512]
  ggml_tensor* lstm_hh_weight = nullptr;  // f32 [128, 512]
  ggml_tensor* lstm_hh_bias = nullptr;    // f32 [512]
  ggml_tensor* final_weight = nullptr;    // f16 [128, 1]
  ggml_tensor* final_bias = nullptr;      // f32 [1]

 private:
  struct ContextFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
  };
  struct BufferFree {
    void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
  };
  std::unique_ptr<ggml_context, ContextFree> context_;
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer_;
};

}  // namespace quillet
