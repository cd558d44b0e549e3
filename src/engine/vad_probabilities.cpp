#include "engine/vad_probabilities.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/processor_code.h"

namespace quillet {

namespace {

// Windows per batch at most (about 33 s of audio): enough that waking the library's threads
// costs little next to each product (with 256, four threads were slower than one), few enough
// that a batch's spectra and columns stay at some tens of megabytes, however long the dictation.
constexpr std::size_t MAX_BATCH = 1024;
constexpr int MIRROR = 64;
constexpr int PADDED = VAD_WINDOW + 2 * MIRROR;
constexpr int STFT_KERNEL = 256;
constexpr int STFT_HOP = 128;
constexpr int FRAMES = (PADDED - STFT_KERNEL) / STFT_HOP + 1;  // spectra per window
constexpr int BINS = 129;
constexpr int KERNEL = 3;
constexpr int GATES = 4 * VAD_HIDDEN;

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct BackendFree {
  void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};

// One product of the network, a batch of columns times weights, as a graph of its own. The
// operands are in the engine's order (columns first): the library picks its kernels by the
// operands' shapes, and a kernel of another summation order moves half-precision roundings
// further on enough to be seen in the probabilities. The
// steps between the products (mirroring, spectrum magnitudes, biases, rectifying, gathering the
// convolutions' columns) are done here in plain loops: as library operations on rows of two
// or four time steps they cost more than the products themselves.
struct Product {
  ggml_tensor* columns = nullptr;  // input, [weights' row length, columns]
  ggml_tensor* result = nullptr;   // [weights' rows, columns]
  ggml_cgraph* graph = nullptr;
};

// A convolution layer's columns: for output step t, input channel c and tap k, the input at
// step stride * t + k - 1 (zero outside the window), rounded to half precision. The order,
// channel-major with the taps inside, is the library's own im2col order, so each output is the
// same sum of the same products as in the engine's convolution. The input's value for window
// w, step t and channel c is in[(w * length + t) * step_stride + c * channel_stride].
void gather_columns(const float* in, std::size_t step_stride, std::size_t channel_stride,
                    int channels, int length, int stride, int out_length, std::size_t windows,
                    ggml_fp16_t* out, const ProcessorCodeFunctions& code) {
  std::array<float, KERNEL * BINS> column;
  for (std::size_t w = 0; w < windows; ++w) {
    for (int t = 0; t < out_length; ++t) {
      for (int k = 0; k < KERNEL; ++k) {
        const int at = stride * t + k - 1;
        if (at < 0 || at >= length) {
          for (int c = 0; c < channels; ++c) {
            column[static_cast<std::size_t>(c * KERNEL + k)] = 0.0f;
          }
          continue;
        }
        const float* src =
            in +
            (w * static_cast<std::size_t>(length) + static_cast<std::size_t>(at)) * step_stride;
        for (int c = 0; c < channels; ++c) {
          column[static_cast<std::size_t>(c * KERNEL + k)] =
              src[static_cast<std::size_t>(c) * channel_stride];
        }
      }
      code.fp32_to_fp16(column.data(), out, channels * KERNEL);
      out += channels * KERNEL;
    }
  }
}

// Adds each channel's bias and rectifies, in place, over `channels` rows of `count` values.
void add_bias_relu(float* x, const float* bias, int channels, std::size_t count) {
  for (int c = 0; c < channels; ++c) {
    float* row = x + static_cast<std::size_t>(c) * count;
    for (std::size_t i = 0; i < count; ++i) {
      const float v = row[i] + bias[c];
      row[i] = v > 0.0f ? v : 0.0f;
    }
  }
}

float sigmoid(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

// The C library's tanhf costs several of its expf; this one is within about 1e-7 of it.
float tanh_of(float x) {
  return 2.0f * sigmoid(2.0f * x) - 1.0f;
}

// The LSTM and the decoder, one window after the other.
class Stepper {
 public:
  Stepper(const VadModel& model, const ProcessorCodeFunctions& code)
      : ih_bias_(static_cast<const float*>(model.lstm_ih_bias->data)),
        hh_(static_cast<const float*>(model.lstm_hh_weight->data)),
        hh_bias_(static_cast<const float*>(model.lstm_hh_bias->data)),
        final_weight_(static_cast<const ggml_fp16_t*>(model.final_weight->data)),
        final_bias_(*static_cast<const float*>(model.final_bias->data)),
        to_half_(code.fp32_to_fp16),
        dot_f32_(code.type_traits(GGML_TYPE_F32)->vec_dot),
        dot_f16_(code.type_traits(GGML_TYPE_F16)->vec_dot) {}

  // `input`: the window's input projection, GATES values, without its bias.
  float step(const float* input) {
    std::array<float, GATES> pre;
    for (int r = 0; r < GATES; ++r) {
      float hidden = 0;
      dot_f32_(VAD_HIDDEN, &hidden, 0, hh_ + static_cast<std::size_t>(r) * VAD_HIDDEN, 0, h_.data(),
               0, 1);
      // Grouped as the engine adds them: (input + its bias) + (hidden + its bias).
      pre[static_cast<std::size_t>(r)] = (input[r] + ih_bias_[r]) + (hidden + hh_bias_[r]);
    }
    std::array<float, VAD_HIDDEN> relu;
    for (std::size_t k = 0; k < VAD_HIDDEN; ++k) {
      const float in_gate = sigmoid(pre[k]);
      const float forget = sigmoid(pre[VAD_HIDDEN + k]);
      const float cell = tanh_of(pre[2 * VAD_HIDDEN + k]);
      const float out_gate = sigmoid(pre[3 * VAD_HIDDEN + k]);
      c_[k] = forget * c_[k] + in_gate * cell;
      h_[k] = out_gate * tanh_of(c_[k]);
      relu[k] = h_[k] > 0.0f ? h_[k] : 0.0f;
    }
    // The decoder's convolution takes its input in half precision, as the engine's does.
    std::array<ggml_fp16_t, VAD_HIDDEN> half;
    to_half_(relu.data(), half.data(), VAD_HIDDEN);
    float logit = 0;
    dot_f16_(VAD_HIDDEN, &logit, 0, half.data(), 0, final_weight_, 0, 1);
    return sigmoid(logit + final_bias_);
  }

 private:
  const float* ih_bias_;
  const float* hh_;
  const float* hh_bias_;
  const ggml_fp16_t* final_weight_;
  float final_bias_;
  decltype(ProcessorCodeFunctions::fp32_to_fp16) to_half_;
  ggml_vec_dot_t dot_f32_;
  ggml_vec_dot_t dot_f16_;
  std::array<float, VAD_HIDDEN> h_{};
  std::array<float, VAD_HIDDEN> c_{};
};

}  // namespace

Result<std::vector<float>> speech_probabilities(const VadModel& model,
                                                std::span<const float> samples, int threads) {
  const std::size_t windows = (samples.size() + VAD_WINDOW - 1) / VAD_WINDOW;
  std::vector<float> probabilities;
  probabilities.reserve(windows);
  if (windows == 0) {
    return probabilities;
  }
  // Batches of equal size, so that the last one is not mostly padding.
  const std::size_t batches = (windows + MAX_BATCH - 1) / MAX_BATCH;
  const std::size_t batch = (windows + batches - 1) / batches;
  const auto n = static_cast<std::int64_t>(batch);

  // Lengths in time of each encoder layer's input and output.
  std::array<int, VAD_ENCODER_LAYERS + 1> length{FRAMES};
  for (std::size_t l = 0; l < model.encoder.size(); ++l) {
    length[l + 1] = (length[l] + 2 - KERNEL) / model.encoder[l].stride + 1;
  }

  constexpr std::size_t PRODUCTS = VAD_ENCODER_LAYERS + 2;
  const ggml_init_params params = {
      /*.mem_size =*/PRODUCTS * (ggml_graph_overhead() + 8 * ggml_tensor_overhead()),
      /*.mem_buffer =*/nullptr,
      /*.no_alloc =*/true,
  };
  std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
  auto code = processor_code_functions();
  if (!code) {
    return make_error("voice activity: " + code.error());
  }
  std::unique_ptr<ggml_backend, BackendFree> backend(code->backend_init());
  if (!ctx || !backend) {
    return make_error("voice activity: the tensor library could not start");
  }
  code->set_n_threads(backend.get(), std::max(1, threads));

  std::array<Product, PRODUCTS> products;
  auto product = [&](ggml_tensor* weights, ggml_type column_type, std::int64_t columns,
                     bool columns_first) {
    Product p;
    p.columns = ggml_new_tensor_2d(ctx.get(), column_type, weights->ne[0], columns);
    p.result = columns_first ? ggml_mul_mat(ctx.get(), p.columns, weights)
                             : ggml_mul_mat(ctx.get(), weights, p.columns);
    p.graph = ggml_new_graph_custom(ctx.get(), 4, false);
    ggml_build_forward_expand(p.graph, p.result);
    return p;
  };
  // The spectrum: the basis's 258 rows (129 real, 129 imaginary) times each mirrored frame.
  products[0] =
      product(ggml_reshape_2d(ctx.get(), model.stft_basis, STFT_KERNEL, model.stft_basis->ne[2]),
              GGML_TYPE_F16, FRAMES * n, true);
  for (std::size_t l = 0; l < model.encoder.size(); ++l) {
    ggml_tensor* w = model.encoder[l].weight;
    products[l + 1] = product(ggml_reshape_2d(ctx.get(), w, w->ne[0] * w->ne[1], w->ne[2]),
                              GGML_TYPE_F16, length[l + 1] * n, true);
  }
  products[PRODUCTS - 1] = product(model.lstm_ih_weight, GGML_TYPE_F32, n, false);
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer(
      ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
  if (!buffer) {
    return make_error("voice activity: out of memory for the detection");
  }
  auto run = [&](const Product& p) {
    return ggml_backend_graph_compute(backend.get(), p.graph) == GGML_STATUS_SUCCESS;
  };

  Stepper stepper(model, *code);
  std::vector<float> magnitude(static_cast<std::size_t>(BINS) * FRAMES * batch);
  std::array<float, PADDED> padded;
  for (std::size_t first = 0; first < windows; first += batch) {
    // Each window mirrored by MIRROR samples at both ends, cut into frames.
    auto* frames = static_cast<ggml_fp16_t*>(products[0].columns->data);
    for (std::size_t w = 0; w < batch; ++w) {
      const std::size_t begin = std::min((first + w) * VAD_WINDOW, samples.size());
      const std::size_t count = std::min<std::size_t>(VAD_WINDOW, samples.size() - begin);
      float* x = padded.data() + MIRROR;
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(begin), count, x);
      std::fill(x + count, x + VAD_WINDOW, 0.0f);
      for (int j = 1; j <= MIRROR; ++j) {
        x[-j] = x[j];
        x[VAD_WINDOW - 1 + j] = x[VAD_WINDOW - 1 - j];
      }
      for (int t = 0; t < FRAMES; ++t) {
        code->fp32_to_fp16(padded.data() + t * STFT_HOP, frames, STFT_KERNEL);
        frames += STFT_KERNEL;
      }
    }
    if (!run(products[0])) {
      return make_error("voice activity: the tensor library failed to compute the spectrum");
    }
    // The products come out as a row of all the batch's steps per channel; the magnitudes are
    // kept that way too.
    const auto* stft = static_cast<const float*>(products[0].result->data);
    const std::size_t spectra = FRAMES * batch;
    for (int b = 0; b < BINS; ++b) {
      const float* re = stft + static_cast<std::size_t>(b) * spectra;
      const float* im = re + static_cast<std::size_t>(BINS) * spectra;
      float* out = magnitude.data() + static_cast<std::size_t>(b) * spectra;
      for (std::size_t s = 0; s < spectra; ++s) {
        out[s] = std::sqrt(re[s] * re[s] + im[s] * im[s]);
      }
    }

    const float* in = magnitude.data();
    std::size_t step_stride = 1;
    std::size_t channel_stride = spectra;
    int channels = BINS;
    for (std::size_t l = 0; l < model.encoder.size(); ++l) {
      const VadEncoderLayer& layer = model.encoder[l];
      const Product& p = products[l + 1];
      gather_columns(in, step_stride, channel_stride, channels, length[l], layer.stride,
                     length[l + 1], batch, static_cast<ggml_fp16_t*>(p.columns->data), *code);
      if (!run(p)) {
        return make_error("voice activity: the tensor library failed to compute the encoder");
      }
      const std::size_t steps = static_cast<std::size_t>(length[l + 1]) * batch;
      channels = static_cast<int>(p.result->ne[1]);
      auto* out = static_cast<float*>(p.result->data);
      add_bias_relu(out, static_cast<const float*>(layer.bias->data), channels, steps);
      in = out;
      step_stride = 1;
      channel_stride = steps;
    }
    // One step per window is left: the LSTM's input, a column per window.
    auto* lstm_in = static_cast<float*>(products[PRODUCTS - 1].columns->data);
    for (std::size_t w = 0; w < batch; ++w) {
      for (int c = 0; c < channels; ++c) {
        lstm_in[w * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            in[w + static_cast<std::size_t>(c) * channel_stride];
      }
    }
    const Product& gates = products[PRODUCTS - 1];
    if (!run(gates)) {
      return make_error("voice activity: the tensor library failed to compute the LSTM's input");
    }
    const auto* gate_data = static_cast<const float*>(gates.result->data);
    const std::size_t real = std::min(batch, windows - first);
    for (std::size_t w = 0; w < real; ++w) {
      probabilities.push_back(stepper.step(gate_data + w * GATES));
    }
  }
  return probabilities;
}

}  // namespace quillet
