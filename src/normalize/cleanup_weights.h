#pragma once
// The clean-up model's weights: the quantized Qwen3 model on the processor, run by the tensor
// library, with its attention caches.
//
// The tensor library ends the process on some damaged files instead of failing, so nothing
// reaches it unchecked: `check_cleanup_model` goes through our GGUF reader's content first (the
// metadata keys in their order with their exact types, every tensor the model is built from in
// its order, each a whole number of blocks inside the file, and head counts the model can use),
// and only a file that passes is handed to the library. Memory mapping is off, so the weights
// file is closed once the load returns. The context holds room for the longest run the clean-up
// allows (the largest prompt plus the largest answer).
//
// `CleanupForward` is what a run needs of a model: empty the caches, feed ids at a position and
// get the last position's logits. The weights implement it; tests give the run a model of their
// own through it. A pass can be given up part-way: the library asks the pass's `stop` after each
// of its steps, and once that answers true the pass ends with no logits, its positions taken out
// of the caches again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "normalize/gguf_reader.h"
#include "platform/random_access_file.h"
#include "platform/result.h"

struct llama_model;
struct llama_context;

namespace quillet {

// What the architecture keys say, once each had its exact type.
struct CleanupModelShape {
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t key_length = 0;
  std::uint32_t block_count = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t context_length = 0;
  float rms_epsilon = 0;
  float rope_freq_base = 0;
  // False when "output.weight" is absent and the embedding serves as the output projection.
  bool has_output = false;
};

// The keys, tensors and architecture checks, in the order the model is built. The texts are
// those the load shows after "load S1-mini: ", e.g. "cannot find qwen3.block_count in metadata",
// "not a u32 U64(28)", "cannot find tensor info for blk.1.ffn_up.weight".
Result<CleanupModelShape> check_cleanup_model(const GgufContent& content);

// Positions the context holds: the longest prompt (1000 transcript tokens and the fixed text
// around them) plus the longest answer (1332), rounded up.
inline constexpr std::uint32_t CLEANUP_CONTEXT_POSITIONS = 2432;
inline constexpr std::uint32_t CLEANUP_MAX_CHUNK = 128;

// Asked between the library's steps of a forward pass; true gives the pass up.
using PassStop = std::function<bool()>;

class CleanupForward {
 public:
  virtual ~CleanupForward() = default;
  // Empties every layer's attention cache: the next forward starts a new sequence at 0.
  virtual Status clear_caches() = 0;
  // Feeds `ids` (at most CLEANUP_MAX_CHUNK) at positions `offset`…; the logits of the last, or an
  // empty list when `stop` (if any) ended the pass part-way.
  virtual Result<std::span<const float>> forward(std::span<const std::int32_t> ids,
                                                 std::uint32_t offset, const PassStop& stop) = 0;
};

// The index of a largest logit; fails on an empty list.
Result<std::int32_t> greedy_token(std::span<const float> logits);

struct CleanupWeights final : CleanupForward {
  // Checks `content` (read from `file`) and builds the model from that open file, never from
  // its name, which another file may have taken since. When "output.weight" cannot be read, the
  // library gets a copy of the file without it (gguf_without_tensor.h), and the embedding serves.
  // `threads` runs both prompt and answer steps. The texts are those of `check_cleanup_model`, or
  // the tensor library's own.
  static Result<std::unique_ptr<CleanupWeights>> build(const GgufContent& content,
                                                       platform::RandomAccessFile& file,
                                                       unsigned threads);
  ~CleanupWeights() override;
  CleanupWeights(const CleanupWeights&) = delete;
  CleanupWeights& operator=(const CleanupWeights&) = delete;

  Status clear_caches() override;
  Result<std::span<const float>> forward(std::span<const std::int32_t> ids, std::uint32_t offset,
                                         const PassStop& stop) override;

  std::uint32_t vocabulary_rows() const { return vocab_; }
  // The threads of the passes from here on, for prompt and answer steps alike.
  void set_threads(unsigned threads);

 private:
  CleanupWeights(llama_model* model, llama_context* context, std::uint32_t vocab);
  llama_model* model_;
  llama_context* context_;
  std::uint32_t vocab_;
};

}  // namespace quillet
