// A "tokenizer.json" as a damaged download may hold it: the reader must refuse it with a text or
// build a tokenizer, and the tokenizer it builds must encode and decode without crashing and
// give only ids of its own vocabulary. The input is the description, then optionally a zero byte
// and the text to encode (JSON holds no raw zero byte); without one, the description's own
// first bytes are encoded.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "normalize/tokenizer.h"

namespace {

// Keeps one execution short: the encoder's cost grows with the text.
constexpr std::size_t MAX_TEXT = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  const std::string_view description = input.substr(0, zero);
  const std::string_view text =
      zero == std::string_view::npos ? input.substr(0, MAX_TEXT) : input.substr(zero + 1, MAX_TEXT);
  auto tokenizer = quillet::parse_tokenizer(description);
  if (!tokenizer) {
    return 0;
  }
  for (bool with_special : {false, true}) {
    auto ids = tokenizer->encode(text, with_special);
    if (!ids) {
      continue;
    }
    for (quillet::TokenId id : *ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= tokenizer->vocab_size() ||
          !tokenizer->id_to_token(id)) {
        std::abort();
      }
    }
    (void)tokenizer->decode(*ids, false);
    (void)tokenizer->decode(*ids, true);
  }
  // Ids from anywhere, as a model's answer may hold them: decoding skips what it does not know.
  std::vector<quillet::TokenId> raw;
  for (std::size_t i = 0; i + 4 <= text.size() && raw.size() < 64; i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + b])) << (8 * b);
    }
    raw.push_back(static_cast<quillet::TokenId>(bits % (tokenizer->vocab_size() + 8)) - 4);
  }
  (void)tokenizer->decode(raw, false);
  return 0;
}
