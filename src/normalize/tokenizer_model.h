#pragma once
// What a "tokenizer.json" describes, once read and checked: the tables that `Tokenizer` encodes
// and decodes with. Filled only by the reader (tokenizer_json.cpp), which guarantees what the
// fields below promise; read by the encoder and decoder (tokenizer.cpp). Internal to normalize.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "normalize/split_pattern.h"
#include "normalize/tokenizer.h"

namespace quillet {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

struct SplitStep {
  SplitPattern pattern;
  bool remove_matches = false;  // "Removed": the matches go, the text between them stays
};

struct ByteLevelStep {
  bool add_prefix_space = false;
  std::optional<SplitPattern> split;  // the byte-level step's own pattern, when it asks for one
};

struct AddedToken {
  std::string content;  // never empty
  TokenId id = 0;
  bool special = false;
};

struct TokenizerModel {
  // Model vocabulary by id (byte-level symbols); empty strings are ids the vocabulary skips.
  std::vector<std::string> model_tokens;
  // Token text to id, added tokens written over the model's entries.
  std::unordered_map<std::string, TokenId> token_ids;
  // The id of each byte's one-symbol token: the starting point of every word.
  std::array<TokenId, 256> byte_ids{};
  // (left id << 32 | right id) -> the merge's rank (lower merges first) and the merged id.
  struct Merge {
    std::int32_t rank;
    TokenId merged;
  };
  std::unordered_map<std::uint64_t, Merge> merges;
  bool ignore_merges = false;  // a word that is a whole vocabulary entry is taken as it is

  std::vector<AddedToken> added;                         // in the order the file lists them
  std::unordered_map<TokenId, std::size_t> added_by_id;  // id -> index into `added`
  // Indices into `added` by the content's first byte, longest content first.
  std::array<std::vector<std::size_t>, 256> added_by_first_byte;

  std::vector<NormalForm> normalizers;  // applied in order
  std::vector<SplitStep> splits;        // applied in order, before the byte-level step
  ByteLevelStep byte_level;

  // The ids the post-processor puts before and after the text when special tokens are asked for.
  std::vector<TokenId> template_prefix;
  std::vector<TokenId> template_suffix;

  // Decoded bytes of each model id (the byte-level symbols mapped back to bytes).
  std::vector<std::string> model_bytes;
  std::size_t vocab_size = 0;
};

}  // namespace quillet
