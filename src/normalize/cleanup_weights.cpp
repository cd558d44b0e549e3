#include "normalize/cleanup_weights.h"

#include "normalize/gguf_without_tensor.h"

#include <llama.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/processor_code.h"

namespace quillet {

namespace {

// What the context may need for its cache and scores, per byte of the weights.
constexpr unsigned CONTEXT_PER_WEIGHT_BYTE = 4;

constexpr std::array<std::string_view, 11> LAYER_TENSORS = {
    ".attn_norm.weight", ".ffn_norm.weight",    ".attn_q.weight",      ".attn_k.weight",
    ".attn_v.weight",    ".attn_output.weight", ".attn_q_norm.weight", ".attn_k_norm.weight",
    ".ffn_gate.weight",  ".ffn_up.weight",      ".ffn_down.weight"};

Result<const GgufValue*> find_key(const GgufContent& content, std::string_view key) {
  auto it = content.metadata.find(key);
  if (it == content.metadata.end()) {
    return make_error(fmt::format("cannot find {} in metadata", key));
  }
  return &it->second;
}

Status read_u32(const GgufContent& content, std::string_view key, std::uint32_t& out) {
  auto v = find_key(content, key);
  if (!v) {
    return make_error(v.error());
  }
  if ((*v)->type != GgufType::U32) {
    return make_error(fmt::format("not a u32 {}", describe_gguf_value(**v)));
  }
  out = static_cast<std::uint32_t>((*v)->unsigned_value);
  return {};
}

Status read_f32(const GgufContent& content, std::string_view key, float& out) {
  auto v = find_key(content, key);
  if (!v) {
    return make_error(v.error());
  }
  if ((*v)->type != GgufType::F32) {
    return make_error(fmt::format("not a f32 {}", describe_gguf_value(**v)));
  }
  out = static_cast<float>((*v)->real_value);
  return {};
}

// The tensor library logs why a load failed instead of returning it; the last error line of the
// loading thread becomes the failure text.
thread_local std::string last_library_error;

void library_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && text != nullptr) {
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      last_library_error = line;
    }
  }
}

// The processor code comes first: with no backend registered, the library's own set-up would
// look for one in the working folder and wherever its environment variable points.
Status init_library_once() {
  if (auto code = load_processor_code(); !code) {
    return code;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(library_log, nullptr);
    llama_backend_init();
  });
  return {};
}

std::string library_failure(std::string_view what) {
  std::string text = last_library_error.empty() ? std::string(what) : last_library_error;
  last_library_error.clear();
  return text;
}

std::string dims_text(const std::vector<std::uint64_t>& dims) {
  std::string out;
  for (std::uint64_t d : dims) {
    out += out.empty() ? fmt::format("{}", d) : fmt::format(" × {}", d);
  }
  return out;
}

// The figures the context is sized from must be the tensors' own: a file may declare any head
// count and head width, and the attention cache and scores for the whole context grow with them
// while the tensors stay small. So each attention tensor must have the shape the figures give it,
// and what the context then needs must stay within a few times the weights themselves (the real
// model's needs are about 0.6 times its weights).
Status check_attention_figures(const GgufContent& content, const CleanupModelShape& shape,
                               std::uint64_t weight_bytes) {
  const std::uint64_t width = shape.embedding_length;
  const std::uint64_t queries = std::uint64_t{shape.head_count} * shape.key_length;
  const std::uint64_t keys = std::uint64_t{shape.head_count_kv} * shape.key_length;
  auto dims_of = [&](const std::string& name) -> const std::vector<std::uint64_t>& {
    return content.tensors.find(name)->second.dims;
  };
  auto expect = [&](const std::string& name, std::vector<std::uint64_t> want) -> Status {
    const auto& got = dims_of(name);
    if (got != want) {
      return make_error(
          fmt::format("{} is {}, but {} attention heads and {} key/value heads of width {} over an "
                      "embedding of {} make it {}",
                      name, dims_text(got), shape.head_count, shape.head_count_kv, shape.key_length,
                      width, dims_text(want)));
    }
    return {};
  };
  const auto& embedding = dims_of("token_embd.weight");
  if (embedding.empty() || embedding[0] != width) {
    return make_error(fmt::format("token_embd.weight is {}, but the embedding is {} wide",
                                  dims_text(embedding), width));
  }
  std::uint64_t cache_per_position = 0;
  for (std::uint32_t i = 0; i < shape.block_count; ++i) {
    const std::string layer = fmt::format("blk.{}.", i);
    for (const auto& [suffix, want] :
         {std::pair{"attn_q.weight", std::vector<std::uint64_t>{width, queries}},
          std::pair{"attn_k.weight", std::vector<std::uint64_t>{width, keys}},
          std::pair{"attn_q_norm.weight", std::vector<std::uint64_t>{shape.key_length}},
          std::pair{"attn_k_norm.weight", std::vector<std::uint64_t>{shape.key_length}}}) {
      if (auto s = expect(layer + suffix, want); !s) {
        return s;
      }
    }
    const auto& values = dims_of(layer + "attn_v.weight");
    if (values.size() != 2 || values[0] != width || values[1] % shape.head_count_kv != 0) {
      return make_error(fmt::format(
          "{}attn_v.weight is {}, but {} key/value heads over an embedding of {} need {} × a "
          "multiple of {}",
          layer, dims_text(values), shape.head_count_kv, width, width, shape.head_count_kv));
    }
    cache_per_position += keys + values[1];
  }
  // Keys and values in 16 bits for every position, and one layer's attention scores in 32 bits
  // for the largest batch over every position. The figures are below 2^32 each, so the products
  // stay far from overflowing.
  const long double needed =
      static_cast<long double>(cache_per_position) * CLEANUP_CONTEXT_POSITIONS * 2 +
      static_cast<long double>(shape.head_count) * CLEANUP_MAX_CHUNK * CLEANUP_CONTEXT_POSITIONS *
          4;
  if (needed > static_cast<long double>(weight_bytes) * CONTEXT_PER_WEIGHT_BYTE) {
    return make_error(fmt::format(
        "the attention for {} positions would need {:.0f} bytes, more than {} times the model's "
        "{} bytes of weights",
        CLEANUP_CONTEXT_POSITIONS, needed, CONTEXT_PER_WEIGHT_BYTE, weight_bytes));
  }
  return {};
}

// What the library's decode answers when its abort callback ended the pass.
constexpr std::int32_t PASS_STOPPED = 2;

}  // namespace

Result<CleanupModelShape> check_cleanup_model(const GgufContent& content) {
  CleanupModelShape shape;
  const struct {
    std::string_view key;
    std::uint32_t* out;
  } integers_before[] = {
      {"qwen3.attention.head_count", &shape.head_count},
      {"qwen3.attention.head_count_kv", &shape.head_count_kv},
      {"qwen3.attention.key_length", &shape.key_length},
      {"qwen3.block_count", &shape.block_count},
      {"qwen3.embedding_length", &shape.embedding_length},
      {"qwen3.context_length", &shape.context_length},
  };
  for (const auto& k : integers_before) {
    if (auto s = read_u32(content, k.key, *k.out); !s) {
      return make_error(s.error());
    }
  }
  if (auto s = read_f32(content, "qwen3.attention.layer_norm_rms_epsilon", shape.rms_epsilon); !s) {
    return make_error(s.error());
  }
  if (auto s = read_f32(content, "qwen3.rope.freq_base", shape.rope_freq_base); !s) {
    return make_error(s.error());
  }
  // "general.dtype" is optional and never fails.

  // The library divides by these and asserts on them: refuse them here, with a message.
  if (shape.head_count == 0 || shape.head_count_kv == 0) {
    return make_error(fmt::format("the model declares {} attention heads and {} key/value heads",
                                  shape.head_count, shape.head_count_kv));
  }
  if (shape.head_count % shape.head_count_kv != 0) {
    return make_error(fmt::format("{} attention heads do not split into {} key/value groups",
                                  shape.head_count, shape.head_count_kv));
  }
  if (shape.key_length == 0 || shape.embedding_length == 0 || shape.block_count == 0) {
    return make_error(
        fmt::format("the model declares a head width of {}, an embedding width of {} and {} layers",
                    shape.key_length, shape.embedding_length, shape.block_count));
  }

  std::uint64_t weight_bytes = 0;
  auto read_tensor = [&](std::string_view name) -> Status {
    auto t = check_gguf_tensor(content, name);
    if (!t) {
      return make_error(t.error());
    }
    weight_bytes += t->byte_size;
    return {};
  };
  if (auto s = read_tensor("token_embd.weight"); !s) {
    return make_error(s.error());
  }
  for (std::uint32_t i = 0; i < shape.block_count; ++i) {
    for (std::string_view suffix : LAYER_TENSORS) {
      if (auto s = read_tensor(fmt::format("blk.{}{}", i, suffix)); !s) {
        return make_error(s.error());
      }
    }
  }
  if (auto s = read_tensor("output_norm.weight"); !s) {
    return make_error(s.error());
  }
  // "output.weight" is optional: when it cannot be read for any reason, the embedding serves.
  shape.has_output = check_gguf_tensor(content, "output.weight").ok();
  if (auto s = check_attention_figures(content, shape, weight_bytes); !s) {
    return make_error(s.error());
  }
  return shape;
}

Result<std::int32_t> greedy_token(std::span<const float> logits) {
  if (logits.empty()) {
    return make_error("no logits to choose from");
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[best]) {
      best = i;
    }
  }
  return static_cast<std::int32_t>(best);
}

CleanupWeights::CleanupWeights(llama_model* model, llama_context* context, std::uint32_t vocab)
    : model_(model), context_(context), vocab_(vocab) {}

CleanupWeights::~CleanupWeights() {
  llama_free(context_);
  llama_model_free(model_);
}

Result<std::unique_ptr<CleanupWeights>> CleanupWeights::build(const GgufContent& content,
                                                              platform::RandomAccessFile& file,
                                                              unsigned threads) {
  auto shape = check_cleanup_model(content);
  if (!shape) {
    return make_error(shape.error());
  }
  // The library opens a path: the open file's own, or a copy without an output projection that
  // cannot be read, which the library would refuse the whole file for.
  std::unique_ptr<platform::MemoryFile> without_output;
  std::filesystem::path path = file.reopen_path();
  if (!shape->has_output && content.tensors.contains("output.weight")) {
    auto copy = gguf_without_tensor(content, file, "output.weight");
    if (!copy) {
      return make_error(copy.error());
    }
    without_output = std::move(*copy);
    path = without_output->reopen_path();
  }
  if (auto started = init_library_once(); !started) {
    return make_error(started.error());
  }
  last_library_error.clear();

  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  mp.load_mode = LLAMA_LOAD_MODE_NONE;  // read into memory; the file is closed afterwards
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (model == nullptr) {
    return make_error(library_failure("the tensor library could not build the model"));
  }

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = CLEANUP_CONTEXT_POSITIONS;
  cp.n_batch = CLEANUP_MAX_CHUNK;
  cp.n_ubatch = CLEANUP_MAX_CHUNK;
  cp.n_seq_max = 1;
  cp.n_threads = static_cast<std::int32_t>(threads);
  cp.n_threads_batch = static_cast<std::int32_t>(threads);
  cp.no_perf = true;
  llama_context* context = llama_init_from_model(model, cp);
  if (context == nullptr) {
    std::string text = library_failure("the tensor library could not make a context");
    llama_model_free(model);
    return make_error(std::move(text));
  }
  const auto vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  if (vocab <= 0) {
    llama_free(context);
    llama_model_free(model);
    return make_error("the model has no vocabulary");
  }
  return std::unique_ptr<CleanupWeights>(
      new CleanupWeights(model, context, static_cast<std::uint32_t>(vocab)));
}

void CleanupWeights::set_threads(unsigned threads) {
  const auto n = static_cast<std::int32_t>(std::max(1u, threads));
  llama_set_n_threads(context_, n, n);
}

Status CleanupWeights::clear_caches() {
  llama_memory_clear(llama_get_memory(context_), true);
  return {};
}

Result<std::span<const float>> CleanupWeights::forward(std::span<const std::int32_t> ids,
                                                       std::uint32_t offset, const PassStop& stop) {
  if (ids.empty() || ids.size() > CLEANUP_MAX_CHUNK) {
    return make_error(fmt::format("a batch of {} ids", ids.size()));
  }
  if (static_cast<std::uint64_t>(offset) + ids.size() > CLEANUP_CONTEXT_POSITIONS) {
    return make_error(fmt::format("position {} is past the context of {}", offset + ids.size(),
                                  CLEANUP_CONTEXT_POSITIONS));
  }
  for (std::int32_t id : ids) {
    if (id < 0 || static_cast<std::uint32_t>(id) >= vocab_) {
      return make_error(fmt::format("token id {} is outside the vocabulary of {}", id, vocab_));
    }
  }
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(ids.size()), 0, 1);
  batch.n_tokens = static_cast<std::int32_t>(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    batch.token[i] = ids[i];
    batch.pos[i] = static_cast<llama_pos>(offset + i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i + 1 == ids.size();
  }
  last_library_error.clear();
  // The library asks after every node of the pass's graph (on the thread that computes, between
  // its workers' barriers), and drops the pass's positions from the caches when it gives up.
  if (stop) {
    llama_set_abort_callback(
        context_, [](void* data) { return (*static_cast<const PassStop*>(data))(); },
        const_cast<PassStop*>(&stop));
  }
  const std::int32_t rc = llama_decode(context_, batch);
  if (stop) {
    llama_set_abort_callback(context_, nullptr, nullptr);
  }
  llama_batch_free(batch);
  if (stop && rc == PASS_STOPPED) {
    return std::span<const float>();
  }
  if (rc != 0) {
    return make_error(library_failure(fmt::format("the forward pass answered {}", rc)));
  }
  const float* logits = llama_get_logits_ith(context_, -1);
  if (logits == nullptr) {
    return make_error(library_failure("the forward pass gave no logits"));
  }
  return std::span<const float>(logits, vocab_);
}

}  // namespace quillet
