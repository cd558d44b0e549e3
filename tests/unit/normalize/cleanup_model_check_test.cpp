// What the clean-up model's file must carry before the tensor library sees it: the keys in their
// order with their exact types, the tensors the model is built from, and head counts it can use.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gguf_builder.h"
#include "normalize/cleanup_weights.h"
#include "normalize/gguf_reader.h"

namespace quillet {
namespace {

using testkit::GgufBuilder;

struct Key {
  std::string name;
  std::function<void(GgufBuilder&, const std::string&)> write;
};

std::vector<Key> good_keys() {
  auto u32 = [](std::uint32_t v) {
    return [v](GgufBuilder& b, const std::string& k) { b.kv_u32(k, v); };
  };
  auto f32 = [](float v) { return [v](GgufBuilder& b, const std::string& k) { b.kv_f32(k, v); }; };
  return {{"qwen3.attention.head_count", u32(4)},
          {"qwen3.attention.head_count_kv", u32(2)},
          {"qwen3.attention.key_length", u32(16)},
          {"qwen3.block_count", u32(1)},
          {"qwen3.embedding_length", u32(64)},
          {"qwen3.context_length", u32(4096)},
          {"qwen3.attention.layer_norm_rms_epsilon", f32(1e-6f)},
          {"qwen3.rope.freq_base", f32(1e6f)}};
}

std::vector<std::string> one_layer_tensors() {
  std::vector<std::string> names = {"token_embd.weight"};
  for (const char* s : {"attn_norm", "ffn_norm", "attn_q", "attn_k", "attn_v", "attn_output",
                        "attn_q_norm", "attn_k_norm", "ffn_gate", "ffn_up", "ffn_down"}) {
    names.push_back(std::string("blk.0.") + s + ".weight");
  }
  names.push_back("output_norm.weight");
  return names;
}

// Each tensor has the shape that the good keys give it (4 heads and 2 key/value heads of width
// 16 over an embedding of 64; 8192 embedding rows, so that the weights are of a size the
// context's needs fit), F32, laid out one after the other. `dims` overrides the shape; a tensor of
// another type takes 128 bytes.
struct Tensor {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint64_t> dims = {};
  std::uint64_t offset_shift = 0;
};

std::vector<std::uint64_t> shape_of(const std::string& name) {
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (name == "token_embd.weight" || name == "output.weight") {
    return {64, 8192};
  }
  if (ends(".attn_q.weight") || ends(".attn_output.weight")) {
    return {64, 64};
  }
  if (ends(".attn_k.weight") || ends(".attn_v.weight")) {
    return {64, 32};
  }
  if (ends("_norm.weight") && (ends(".attn_q_norm.weight") || ends(".attn_k_norm.weight"))) {
    return {16};
  }
  return {64};
}

std::string model_file(const std::vector<Key>& keys, std::vector<Tensor> tensors) {
  GgufBuilder b;
  b.header(tensors.size(), keys.size());
  for (const Key& k : keys) {
    k.write(b, k.name);
  }
  std::uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    const auto dims = t.dims.empty() ? shape_of(t.name) : t.dims;
    b.tensor(t.name, dims, t.type, offset + t.offset_shift);
    std::uint64_t elements = 1;
    for (auto d : dims) {
      elements *= d;
    }
    offset += t.type == 0 ? elements * 4 : 128;
  }
  return b.align().zeros(offset).take();
}

std::vector<Tensor> tensors_of(const std::vector<std::string>& names) {
  std::vector<Tensor> out;
  for (const auto& n : names) {
    out.push_back({n});
  }
  return out;
}

std::string check_error(const std::string& bytes) {
  GgufMemoryInput input(bytes);
  auto content = read_gguf(input);
  if (!content) {
    return "read: " + content.error();
  }
  auto shape = check_cleanup_model(*content);
  return shape ? std::string() : shape.error();
}

TEST(CleanupModelCheck, KeysInOrderWithExactTypes) {
  const auto tensors = tensors_of(one_layer_tensors());
  EXPECT_EQ(check_error(model_file(good_keys(), tensors)), "");

  auto with = [&](const std::string& key, std::function<void(GgufBuilder&, const std::string&)> w) {
    auto keys = good_keys();
    for (auto& k : keys) {
      if (k.name == key) {
        k.write = w;
      }
    }
    return model_file(keys, tensors);
  };
  auto without = [&](std::vector<std::string> gone) {
    auto keys = good_keys();
    std::erase_if(keys, [&](const Key& k) {
      return std::find(gone.begin(), gone.end(), k.name) != gone.end();
    });
    return model_file(keys, tensors);
  };
  struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"block count as u64",
       with("qwen3.block_count", [](GgufBuilder& b, const std::string& k) { b.kv_u64(k, 2); }),
       "not a u32 U64(2)"},
      {"block count as i32",
       with("qwen3.block_count",
            [](GgufBuilder& b, const std::string& k) { b.key(k, GgufBuilder::I32).u32(2); }),
       "not a u32 I32(2)"},
      {"epsilon as a u32",
       with("qwen3.attention.layer_norm_rms_epsilon",
            [](GgufBuilder& b, const std::string& k) { b.kv_u32(k, 1); }),
       "not a f32 U32(1)"},
      {"rope base as a string",
       with("qwen3.rope.freq_base",
            [](GgufBuilder& b, const std::string& k) { b.kv_str(k, "1e6"); }),
       "not a f32 String(\"1e6\")"},
      {"both head count and block count missing: the first in order is named",
       without({"qwen3.block_count", "qwen3.attention.head_count"}),
       "cannot find qwen3.attention.head_count in metadata"},
      {"rope base missing", without({"qwen3.rope.freq_base"}),
       "cannot find qwen3.rope.freq_base in metadata"},
      {"no key/value heads",
       with("qwen3.attention.head_count_kv",
            [](GgufBuilder& b, const std::string& k) { b.kv_u32(k, 0); }),
       "the model declares 4 attention heads and 0 key/value heads"},
      {"heads that do not divide",
       with("qwen3.attention.head_count_kv",
            [](GgufBuilder& b, const std::string& k) { b.kv_u32(k, 3); }),
       "4 attention heads do not split into 3 key/value groups"},
      {"no layers",
       with("qwen3.block_count", [](GgufBuilder& b, const std::string& k) { b.kv_u32(k, 0); }),
       "the model declares a head width of 16, an embedding width of 64 and 0 layers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_error(c.bytes), c.error) << c.what;
  }
}

TEST(CleanupModelCheck, TensorsInOrderAndTheOutputFallback) {
  auto names = one_layer_tensors();
  // Two layers declared, the second missing: its first tensor in reading order is named.
  auto two_layers = good_keys();
  two_layers[3].write = [](GgufBuilder& b, const std::string& k) { b.kv_u32(k, 2); };
  EXPECT_EQ(check_error(model_file(two_layers, tensors_of(names))),
            "cannot find tensor info for blk.1.attn_norm.weight");

  auto missing_embedding = names;
  missing_embedding.erase(missing_embedding.begin());
  EXPECT_EQ(check_error(model_file(good_keys(), tensors_of(missing_embedding))),
            "cannot find tensor info for token_embd.weight");

  // No "output.weight": the embedding serves, and the file passes.
  {
    const std::string bytes = model_file(good_keys(), tensors_of(names));
    GgufMemoryInput input(bytes);
    auto shape = check_cleanup_model(*read_gguf(input));
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_FALSE(shape->has_output);
  }
  // A present one serves; one that cannot be read for any reason (not whole blocks, past the
  // end of the file) is passed over, and the embedding serves in its place.
  auto with_output = tensors_of(names);
  with_output.push_back({"output.weight"});
  auto bad_blocks = with_output;
  bad_blocks.back().type = 8;  // Q8_0: 32 per block, and 33 elements are not whole blocks
  bad_blocks.back().dims = {33};
  auto past_end = with_output;
  past_end.back().offset_shift = 64;
  for (const auto& [what, tensors, serves] :
       {std::tuple{"sound", with_output, true}, std::tuple{"not whole blocks", bad_blocks, false},
        std::tuple{"past the end", past_end, false}}) {
    SCOPED_TRACE(what);
    const std::string bytes = model_file(good_keys(), tensors);
    GgufMemoryInput input(bytes);
    auto shape = check_cleanup_model(*read_gguf(input));
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_EQ(shape->has_output, serves);
  }

  // A required tensor that runs past the end fails with the byte counts.
  auto norm_past_end = tensors_of(names);
  norm_past_end.back().offset_shift = 64;
  const std::string error = check_error(model_file(good_keys(), norm_past_end));
  EXPECT_TRUE(error.starts_with("tensor needs 256 bytes at offset ")) << error;
  EXPECT_TRUE(error.ends_with(", only 192 remaining in file")) << error;
}

// A file may declare any head count and head width; the context is sized from them. The figures
// must be the tensors' own, and what the context then needs must stay within a few times the
// weights: otherwise a small file could make the process take more memory than the machine has.
TEST(CleanupModelCheck, AttentionFiguresMustMatchTheTensorsAndFitTheWeights) {
  auto keys_with = [](std::uint32_t heads, std::uint32_t kv_heads, std::uint32_t width) {
    auto keys = good_keys();
    keys[0].write = [heads](GgufBuilder& b, const std::string& k) { b.kv_u32(k, heads); };
    keys[1].write = [kv_heads](GgufBuilder& b, const std::string& k) { b.kv_u32(k, kv_heads); };
    keys[2].write = [width](GgufBuilder& b, const std::string& k) { b.kv_u32(k, width); };
    return keys;
  };
  auto tensors_with = [](std::vector<std::pair<std::string, std::vector<std::uint64_t>>> dims) {
    auto tensors = tensors_of(one_layer_tensors());
    for (auto& t : tensors) {
      for (const auto& [name, d] : dims) {
        if (t.name == name) {
          t.dims = d;
        }
      }
    }
    return tensors;
  };
  struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a head width the tensors do not have",
       model_file(keys_with(4, 2, 4096), tensors_of(one_layer_tensors())),
       "blk.0.attn_q.weight is 64 × 64, but 4 attention heads and 2 key/value heads of width 4096 "
       "over an embedding of 64 make it 64 × 16384"},
      {"more key/value heads than the keys hold",
       model_file(keys_with(4, 4, 16), tensors_of(one_layer_tensors())),
       "blk.0.attn_k.weight is 64 × 32, but 4 attention heads and 4 key/value heads of width 16 "
       "over an embedding of 64 make it 64 × 64"},
      {"an embedding of another width",
       model_file(good_keys(), tensors_with({{"token_embd.weight", {32, 8192}}})),
       "token_embd.weight is 32 × 8192, but the embedding is 64 wide"},
      {"values that do not split into the heads",
       model_file(good_keys(), tensors_with({{"blk.0.attn_v.weight", {64, 33}}})),
       "blk.0.attn_v.weight is 64 × 33, but 2 key/value heads over an embedding of 64 need 64 × "
       "a multiple of 2"},
      // Consistent shapes, but a thin embedding: 4096 heads of width 1 over an embedding of 64
      // hold 1 MB of queries, and their scores for the context would take 5 GB.
      {"a context far larger than the weights",
       model_file(keys_with(4096, 2, 1), tensors_with({{"blk.0.attn_q.weight", {64, 4096}},
                                                       {"blk.0.attn_k.weight", {64, 2}},
                                                       {"blk.0.attn_v.weight", {64, 2}},
                                                       {"blk.0.attn_q_norm.weight", {1}},
                                                       {"blk.0.attn_k_norm.weight", {1}}})),
       "the attention for 2432 positions would need 5100293120 bytes, more than 4 times the "
       "model's 3164680 bytes of weights"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_error(c.bytes), c.error) << c.what;
  }
}

}  // namespace
}  // namespace quillet
