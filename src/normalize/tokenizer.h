#pragma once
// The clean-up model's tokenizer: our reader of a "tokenizer.json" description of a byte-level
// BPE tokenizer, and the encoder and decoder it describes.
//
// Contract:
// - Loading reads the description once and checks it whole: every malformed or unsupported part
//   is a failure whose text names the part ("model.merges[12]: ..."); nothing a file holds can
//   crash the reader. What the reader supports: a "BPE" model over the byte-level alphabet with
//   its merges; added tokens (special or not), matched in the raw text before anything else;
//   the normalizers "NFC", "NFD", "NFKC", "NFKD" and their "Sequence"; the pre-tokenizers
//   "Split" (a regular expression or a plain string, behaviour "Isolated" or "Removed") and
//   "ByteLevel", alone or in a "Sequence" that ends with "ByteLevel"; the "ByteLevel" decoder;
//   the post-processors "ByteLevel" and "TemplateProcessing" (or none).
// - `encode` fails only on text that is not well-formed UTF-8 or when the split pattern gives up
//   (a match limit, against runaway patterns); `with_special` adds the tokens that the
//   post-processor's template puts around the text (none for "ByteLevel"). Added tokens in the
//   text are always matched, with or without it.
// - `decode` never fails: ids outside the vocabulary are skipped, special tokens are dropped
//   when asked, and byte sequences that are not UTF-8 become U+FFFD.
// - A loaded tokenizer is immutable: any number of threads may use one at the same time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillet {

using TokenId = std::int32_t;

struct TokenizerModel;

class Tokenizer {
 public:
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  Result<std::vector<TokenId>> encode(std::string_view text, bool with_special) const;
  std::string decode(std::span<const TokenId> ids, bool skip_special) const;

  // The vocabulary as a map from token text to id: the model's entries, with the added tokens
  // written over them (an added token's id wins over a model entry with the same text).
  std::optional<TokenId> token_to_id(std::string_view token) const;
  // The token's text as the description gives it (byte-level symbols for model entries, the
  // content for added tokens); an added token wins over a model entry with the same id.
  std::optional<std::string_view> id_to_token(TokenId id) const;
  bool is_special(TokenId id) const;
  // One past the largest id, added tokens included.
  std::size_t vocab_size() const;

 private:
  friend Result<Tokenizer> parse_tokenizer(std::string_view json_text);
  explicit Tokenizer(std::unique_ptr<const TokenizerModel> model);

  std::unique_ptr<const TokenizerModel> model_;
};

// The description in `json_text` (a whole "tokenizer.json").
Result<Tokenizer> parse_tokenizer(std::string_view json_text);

// The file read whole and parsed as above; its failures name the file.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path);

}  // namespace quillet
