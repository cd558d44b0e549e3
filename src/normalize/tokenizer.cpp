/*
 * Converts text to token ids and back, using a tokenizer model that it only reads. Encoding first
 * rejects ill-formed UTF-8, then cuts the text at added tokens and sends the stretches between
 * them through normalisation, the split steps and byte-level merging. Decoding joins the bytes
 * behind the ids and repairs the UTF-8 at the end. The working buffers belong to an encoder
 * created for each encode call, so they are reused between stretches but not shared between calls.
 */
#include "normalize/tokenizer.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <queue>

#include <fmt/format.h>

#include "normalize/byte_level.h"
#include "normalize/tokenizer_model.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

using Range = SplitPattern::Range;

// Index of the first byte of the first ill-formed sequence, if any.
std::optional<std::size_t> first_ill_formed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    // Plain ASCII runs are the common case; skip them without decoding.
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT moves i past the sequence, so its start is kept for the result.
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return static_cast<std::size_t>(start);
    }
  }
  return std::nullopt;
}

// Applies the forms in order, each to the output of the one before. An empty list or pure ASCII
// text returns an unchanged copy.
Result<std::string> normalized(std::string_view text, const std::vector<NormalForm>& forms) {
  std::string current(text);
  // Every normal form leaves ASCII as it is.
  if (forms.empty() || is_ascii(current)) {
    return current;
  }
  for (const NormalForm form : forms) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
      case NormalForm::NFC:
        normalizer = icu::Normalizer2::getNFCInstance(status);
        break;
      case NormalForm::NFD:
        normalizer = icu::Normalizer2::getNFDInstance(status);
        break;
      case NormalForm::NFKC:
        normalizer = icu::Normalizer2::getNFKCInstance(status);
        break;
      case NormalForm::NFKD:
        normalizer = icu::Normalizer2::getNFKDInstance(status);
        break;
    }
    std::string next;
    icu::StringByteSink<std::string> sink(&next, static_cast<int32_t>(current.size()));
    // If fetching the instance failed, there is no normalizer to call; the check below then
    // reports the status.
    if (U_SUCCESS(status)) {
      normalizer->normalizeUTF8(
          0, icu::StringPiece(current.data(), static_cast<int32_t>(current.size())), sink, nullptr,
          status);
    }
    if (U_FAILURE(status)) {
      return make_error(fmt::format("normalising the text failed: {}", u_errorName(status)));
    }
    current = std::move(next);
  }
  return current;
}

// The pieces of `text` that a split step keeps: the matches and the text between them
// ("Isolated"), or only the text between them ("Removed").
Status split_pieces(const SplitPattern& pattern, bool remove_matches, std::string_view text,
                    std::vector<std::string_view>& out, std::vector<Range>& scratch) {
  // Depends on find_all giving ranges in order and without overlap. With a pattern for runs of
  // spaces, "ab  cd" has the match [2, 4): isolating gives "ab", "  " and "cd", removing gives
  // "ab" and "cd".
  scratch.clear();
  if (auto status = pattern.find_all(text, scratch); !status) {
    return status;
  }
  std::size_t at = 0;
  for (const auto& [begin, end] : scratch) {
    // Skips the gap when a match starts the text or touches the previous one, so no empty piece is
    // produced.
    if (begin > at) {
      out.push_back(text.substr(at, begin - at));
    }
    if (!remove_matches) {
      out.push_back(text.substr(begin, end - begin));
    }
    at = end;
  }
  if (at < text.size()) {
    out.push_back(text.substr(at));
  }
  return {};
}

// Byte-level BPE of one word: start from one symbol per byte and merge the adjacent pair of
// lowest rank (the leftmost among equals) until no pair has a merge.
class WordMerger {
 public:
  explicit WordMerger(const TokenizerModel& m) : m_(m) {}

  // The word must not be empty, as the final loop reads symbol 0 unconditionally. Take "abc" with
  // merges b+c at rank 0 and a+bc at rank 1: only b+c is queued at first; merging it makes symbol
  // 1 "bc" and offers a+bc, which then turns symbol 0 into "abc", the single id appended.
  void merge(std::string_view word, std::vector<TokenId>& out) {
    if (word.size() == 1) {
      out.push_back(m_.byte_ids[static_cast<unsigned char>(word[0])]);
      return;
    }
    // With ignore_merges set, a word that is itself a token is taken whole; one that is not falls
    // through to the merging.
    if (m_.ignore_merges && whole_word(word, out)) {
      return;
    }
    symbols_.clear();
    // Symbols form a linked list over a vector. Merging relinks but moves nothing, so the indices
    // held in queued candidates stay valid and keep the order of the word.
    for (std::size_t i = 0; i < word.size(); ++i) {
      symbols_.push_back(Symbol{m_.byte_ids[static_cast<unsigned char>(word[i])],
                                static_cast<int>(i) - 1,
                                i + 1 < word.size() ? static_cast<int>(i) + 1 : -1});
    }
    queue_ = {};
    for (int i = 0; i + 1 < static_cast<int>(symbols_.size()); ++i) {
      offer(i, i + 1);
    }
    while (!queue_.empty()) {
      const Candidate c = queue_.top();
      queue_.pop();
      Symbol& left = symbols_[static_cast<std::size_t>(c.left)];
      // Stale when either side was merged since: merged tokens are longer, so their ids differ.
      if (left.id != c.left_id || left.next < 0 ||
          symbols_[static_cast<std::size_t>(left.next)].id != c.right_id) {
        continue;
      }
      Symbol& right = symbols_[static_cast<std::size_t>(left.next)];
      // The left symbol takes the merged id and the right one is unlinked, so the leftmost symbol
      // of a token survives.
      left.id = c.merged;
      left.next = right.next;
      if (right.next >= 0) {
        symbols_[static_cast<std::size_t>(right.next)].prev = c.left;
      }
      // A queued candidate that starts at the swallowed symbol no longer finds its left_id here
      // and is dropped as stale.
      right.id = -1;
      // Only the pairs on either side of the new symbol are new, so nothing else has to be offered
      // again.
      if (left.prev >= 0) {
        offer(left.prev, c.left);
      }
      if (left.next >= 0) {
        offer(c.left, left.next);
      }
    }
    // Symbol 0 has no left neighbour to swallow it, so the list can be walked from there.
    for (int i = 0; i >= 0; i = symbols_[static_cast<std::size_t>(i)].next) {
      out.push_back(symbols_[static_cast<std::size_t>(i)].id);
    }
  }

 private:
  // In prev and next, -1 marks the end of the list.
  struct Symbol {
    TokenId id;
    int prev;
    int next;
  };
  // Keeps both ids as they were when offered, since an entry cannot be removed from the queue and
  // has to be recognised as outdated when popped.
  struct Candidate {
    std::int32_t rank;
    int left;
    TokenId left_id;
    TokenId right_id;
    TokenId merged;
    // Used through std::greater, this puts the smallest candidate on top: rank 3 at symbol 5 comes
    // before rank 4 at symbol 0, and among equal ranks symbol 2 comes before symbol 7.
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };

  // Queues the pair if the model has a merge for it. The key holds the left id in the upper 32
  // bits and the right id in the lower, so 2 and 3 give 0x0000000200000003 and the order of the
  // pair matters. Casting the right id to 32 bits stops a negative value from spilling into the
  // upper half.
  void offer(int left, int right) {
    const TokenId a = symbols_[static_cast<std::size_t>(left)].id;
    const TokenId b = symbols_[static_cast<std::size_t>(right)].id;
    const auto it =
        m_.merges.find((static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b));
    if (it != m_.merges.end()) {
      queue_.push(Candidate{it->second.rank, left, a, b, it->second.merged});
    }
  }

  // Token texts are stored with one symbol per byte, so the word is spelt that way before the
  // look-up. On a miss `out` is untouched.
  bool whole_word(std::string_view word, std::vector<TokenId>& out) {
    text_.clear();
    for (const char byte : word) {
      text_ += byte_level_symbols()[static_cast<unsigned char>(byte)];
    }
    const auto it = m_.token_ids.find(text_);
    if (it == m_.token_ids.end()) {
      return false;
    }
    out.push_back(it->second);
    return true;
  }

  const TokenizerModel& m_;
  std::vector<Symbol> symbols_;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue_;
  std::string text_;
};

// Encodes text that holds no added token: normalise, split, byte-level BPE.
class PlainEncoder {
 public:
  explicit PlainEncoder(const TokenizerModel& m) : m_(m), merger_(m) {}

  Status encode(std::string_view text, std::vector<TokenId>& out) {
    // Happens between adjacent added tokens and at the ends of the text. Going on would give the
    // merger an empty word, or a lone space where a prefix space is set.
    if (text.empty()) {
      return {};
    }
    auto norm = normalized(text, m_.normalizers);
    if (!norm) {
      return Error{norm.error()};
    }
    // The pieces are views into `norm`, so they are usable only until this call returns; the next
    // call overwrites them.
    pieces_.assign({std::string_view(*norm)});
    for (const auto& step : m_.splits) {
      // Each step splits the pieces left by the step before, and the swap reuses both buffers.
      next_.clear();
      for (const auto piece : pieces_) {
        if (auto status = split_pieces(step.pattern, step.remove_matches, piece, next_, ranges_);
            !status) {
          return status;
        }
      }
      std::swap(pieces_, next_);
    }
    for (const auto piece : pieces_) {
      if (auto status = byte_level(piece, out); !status) {
        return status;
      }
    }
    return {};
  }

 private:
  Status byte_level(std::string_view piece, std::vector<TokenId>& out) {
    std::string prefixed;
    // Applied to each piece after the split steps, not once per text: the pieces "a" and "b"
    // become " a" and " b". `prefixed` must outlive the words cut from it, which are merged before
    // it goes away.
    if (m_.byte_level.add_prefix_space && !piece.starts_with(' ')) {
      prefixed = " ";
      prefixed += piece;
      piece = prefixed;
    }
    if (!m_.byte_level.split) {
      merger_.merge(piece, out);
      return {};
    }
    words_.clear();
    // Matches are kept, so the words together cover the whole piece. Sharing ranges_ with the
    // split steps works because those have finished and split_pieces clears it first.
    if (auto status = split_pieces(*m_.byte_level.split, false, piece, words_, ranges_); !status) {
      return status;
    }
    for (const auto word : words_) {
      merger_.merge(word, out);
    }
    return {};
  }

  const TokenizerModel& m_;
  WordMerger merger_;
  std::vector<std::string_view> pieces_;
  std::vector<std::string_view> next_;
  std::vector<std::string_view> words_;
  std::vector<Range> ranges_;
};

// The added token that starts at `at`, the longest when several do.
const AddedToken* added_token_at(const TokenizerModel& m, std::string_view text, std::size_t at) {
  // The first hit wins, so each list must hold longer contents before their own prefixes.
  for (const std::size_t index : m.added_by_first_byte[static_cast<unsigned char>(text[at])]) {
    const AddedToken& token = m.added[index];
    if (text.substr(at).starts_with(token.content)) {
      return &token;
    }
  }
  return nullptr;
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<const TokenizerModel> model) : model_(std::move(model)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<std::vector<TokenId>> Tokenizer::encode(std::string_view text, bool with_special) const {
  const TokenizerModel& m = *model_;
  // Checked once for the whole text because the pattern matching further down skips PCRE2's own
  // check.
  if (const auto bad = first_ill_formed(text)) {
    return make_error(
        fmt::format("the text is not valid UTF-8 (byte {} of {})", *bad, text.size()));
  }
  std::vector<TokenId> ids;
  ids.reserve(text.size() / 3 + 8);
  if (with_special) {
    ids = m.template_prefix;
  }
  PlainEncoder plain(m);
  std::size_t start = 0;
  // `start` marks the text not yet encoded. In "hi<s>yo" with the added token "<s>", the hit at
  // byte 2 encodes "hi", appends the token's id and sets both positions to 5; "yo" is encoded
  // after the loop. Added tokens are looked for in the raw text, before normalisation.
  for (std::size_t at = 0; at < text.size();) {
    const AddedToken* token = added_token_at(m, text, at);
    if (token == nullptr) {
      ++at;
      continue;
    }
    if (auto status = plain.encode(text.substr(start, at - start), ids); !status) {
      return Error{status.error()};
    }
    ids.push_back(token->id);
    at += token->content.size();
    start = at;
  }
  if (auto status = plain.encode(text.substr(start), ids); !status) {
    return Error{status.error()};
  }
  if (with_special) {
    ids.insert(ids.end(), m.template_suffix.begin(), m.template_suffix.end());
  }
  return ids;
}

// Bytes are gathered from all ids before the UTF-8 is repaired, because the two bytes of é may
// come from two tokens and would each look broken alone. An id that is neither added nor within
// the model's range contributes nothing.
std::string Tokenizer::decode(std::span<const TokenId> ids, bool skip_special) const {
  const TokenizerModel& m = *model_;
  std::string bytes;
  for (const TokenId id : ids) {
    if (const auto it = m.added_by_id.find(id); it != m.added_by_id.end()) {
      const AddedToken& token = m.added[it->second];
      if (!(skip_special && token.special)) {
        bytes += token.content;
      }
      continue;
    }
    if (id >= 0 && static_cast<std::size_t>(id) < m.model_bytes.size()) {
      bytes += m.model_bytes[static_cast<std::size_t>(id)];
    }
  }
  return utf8_lossy(bytes);
}

// Compares with the stored spelling, so a model token has to be given in the byte-level symbols
// that whole_word builds.
std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const {
  const auto it = model_->token_ids.find(std::string(token));
  return it == model_->token_ids.end() ? std::nullopt : std::optional{it->second};
}

// Added tokens take precedence over model tokens. An empty model token counts as an unused id. The
// view points into the model and must not outlive it.
std::optional<std::string_view> Tokenizer::id_to_token(TokenId id) const {
  const TokenizerModel& m = *model_;
  if (const auto it = m.added_by_id.find(id); it != m.added_by_id.end()) {
    return std::string_view(m.added[it->second].content);
  }
  if (id >= 0 && static_cast<std::size_t>(id) < m.model_tokens.size() &&
      !m.model_tokens[static_cast<std::size_t>(id)].empty()) {
    return std::string_view(m.model_tokens[static_cast<std::size_t>(id)]);
  }
  return std::nullopt;
}

// False for model tokens and unknown ids, as only added tokens carry the flag.
bool Tokenizer::is_special(TokenId id) const {
  const auto it = model_->added_by_id.find(id);
  return it != model_->added_by_id.end() && model_->added[it->second].special;
}

std::size_t Tokenizer::vocab_size() const {
  return model_->vocab_size;
}

}  // namespace quillet
