#include "normalize/lite_cleanup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/unicode_text.h"

namespace quillet {

namespace {

constexpr std::array<std::string_view, 6> FILLER_WORDS = {"um", "uh", "erm", "uhm", "hmm", "ehm"};

constexpr std::array<std::string_view, 11> KEEP_DOUBLED_WORDS = {
    "no", "ha", "had", "bye", "boo", "tut", "that", "very", "blah", "night", "really"};

constexpr std::array<std::string_view, 38> NUMBER_WORDS = {
    "zero",    "one",       "two",      "three",    "four",    "five",     "six",      "seven",
    "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen",
    "sixteen", "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",
    "sixty",   "seventy",   "eighty",   "ninety",   "hundred", "thousand", "million",  "billion",
    "oh",      "o",         "nought",   "point",    "double",  "triple"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// One code point of a text: its value (negative for an ill-formed sequence) and its bytes.
struct CodePoint {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};

CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  return {c, at, static_cast<std::size_t>(i)};
}

CodePoint previous_code_point(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(bytes, 0, i, c);
  return {c, static_cast<std::size_t>(i), end};
}

// ASCII answers come first: transcripts are mostly ASCII and the property look-ups cost more.
bool is_white_space(UChar32 c) {
  if (c < 0x80) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  }
  return u_isUWhiteSpace(c);
}
bool is_letter(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
bool is_number_char(UChar32 c) {
  if (c < 0x80) {
    return c >= '0' && c <= '9';
  }
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_key_char(UChar32 c) {
  return c == '\'' || is_letter(c) || is_number_char(c);
}
bool is_upper(UChar32 c) {
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z';
  }
  return u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}
bool is_lower(UChar32 c) {
  if (c < 0x80) {
    return c >= 'a' && c <= 'z';
  }
  return u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

bool is_tight_mark(char c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}
bool is_leading_mark(char c) {
  return c == ' ' || c == ',' || c == '.' || c == ':' || c == ';';
}
bool is_soft_mark(char c) {
  return c == ',' || c == ':' || c == ';';
}
bool is_sentence_end(UChar32 c) {
  return c == '.' || c == '!' || c == '?' || c == 0x2026;
}

bool ends_with_sentence_end(std::string_view word) {
  return !word.empty() && is_sentence_end(previous_code_point(word, word.size()).value);
}

// Key characters that are all letters or "'" with at least one letter: a word that can be
// doubled. Digits, hyphens, full stops and U+2019 inside rule it out.
bool is_plain_word_key(std::string_view key) {
  bool letter = false;
  for (std::size_t at = 0; at < key.size();) {
    const CodePoint c = next_code_point(key, at);
    if (is_letter(c.value)) {
      letter = true;
    } else if (c.value != '\'') {
      return false;
    }
    at = c.end;
  }
  return letter;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at = next_code_point(text, at).end) {
    ++count;
  }
  return count;
}

// Step 5c's capital rule: whether W may replace P although both are the same word.
bool capital_rule_allows_replacing(std::string_view previous, std::string_view word,
                                   std::string_view key) {
  if (key == "i" || key.starts_with("i'")) {
    return true;
  }
  if (code_point_count(key) == 1 && starts_with_capital(word)) {
    return false;
  }
  return !(starts_with_capital(previous) && starts_with_capital(word));
}

// The words of a text, one after the other: maximal runs of characters other than white space.
class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}
  // The next word, or an empty view at the end.
  std::string_view next() {
    std::size_t at = at_;
    std::size_t start = std::string_view::npos;
    while (at < text_.size()) {
      const CodePoint c = next_code_point(text_, at);
      if (is_white_space(c.value)) {
        if (start != std::string_view::npos) {
          break;
        }
      } else if (start == std::string_view::npos) {
        start = c.begin;
      }
      at = c.end;
    }
    at_ = at;
    return start == std::string_view::npos ? std::string_view() : text_.substr(start, at - start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The output list. Only its last word can still change, so the words before it are already
// joined into the line; the last one is a word of the tidied line, shortened by the soft marks a
// moved sentence end displaced, plus that sentence end.
class OutputList {
 public:
  explicit OutputList(std::size_t capacity) { line_.reserve(capacity); }
  bool empty() const { return !has_last_; }
  std::string_view last_body() const { return body_; }
  const std::string& last_key() const { return key_; }
  bool last_ends_with(char c) const {
    return mark_.empty() ? body_.ends_with(c) : mark_.ends_with(c);
  }
  bool last_ends_with_sentence_end() const {
    return !mark_.empty() || ends_with_sentence_end(body_);
  }

  void append(std::string_view word, std::string key) {
    commit();
    has_last_ = true;
    body_ = word;
    mark_ = {};
    key_ = std::move(key);
  }
  void replace_last(std::string_view word, std::string key) {
    has_last_ = true;
    body_ = word;
    mark_ = {};
    key_ = std::move(key);
  }
  // A filler's sentence end moves onto the last word, displacing its soft marks; a last word
  // that already ends a sentence keeps its own.
  void move_sentence_end(std::string_view mark) {
    if (last_ends_with_sentence_end()) {
      return;
    }
    while (!body_.empty() && is_soft_mark(body_.back())) {
      body_.remove_suffix(1);
    }
    mark_ = mark;
  }
  std::string joined() && {
    commit();
    return std::move(line_);
  }

 private:
  void commit() {
    if (!has_last_) {
      return;
    }
    if (!line_.empty()) {
      line_.push_back(' ');
    }
    line_.append(body_);
    line_.append(mark_);
    has_last_ = false;
  }

  std::string line_;
  bool has_last_ = false;
  std::string_view body_;
  std::string_view mark_;
  std::string key_;
};

}  // namespace

bool is_filler_word(std::string_view key) {
  return listed(FILLER_WORDS, key);
}

bool keeps_doubling(std::string_view key) {
  return listed(KEEP_DOUBLED_WORDS, key) || listed(NUMBER_WORDS, key);
}

std::string tidy_punctuation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      std::size_t j = i;
      while (j < s.size() && s[j] == ' ') {
        ++j;
      }
      if (j == s.size() || !is_tight_mark(s[j])) {
        out.push_back(' ');
      }
      i = j;
    } else if (c == ',' || c == ';') {
      std::size_t j = i + 1;
      if (j + 1 < s.size() && s[j] == ' ' && s[j + 1] == c) {
        ++j;
      }
      while (j < s.size() && s[j] == c) {
        ++j;
      }
      out.push_back(c);
      i = j;
    } else {
      // Every mark of the rules is ASCII and UTF-8 never reuses ASCII bytes inside a longer
      // sequence, so the other bytes can be copied one by one.
      out.push_back(c);
      ++i;
    }
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_leading_mark);
  if (first != out.end()) {
    out.erase(out.begin(), first);
  }
  const std::string_view trimmed = trim_white_space(out);
  if (trimmed.size() != out.size()) {
    out = std::string(trimmed);
  }
  return out;
}

std::string word_key(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    const CodePoint c = next_code_point(word, begin);
    if (is_key_char(c.value)) {
      break;
    }
    begin = c.end;
  }
  std::size_t end = word.size();
  while (end > begin) {
    const CodePoint c = previous_code_point(word, end);
    if (is_key_char(c.value)) {
      break;
    }
    end = c.begin;
  }
  const std::string_view kept = word.substr(begin, end - begin);
  if (is_ascii(kept)) {
    std::string key(kept);
    for (char& ch : key) {
      if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    return key;
  }
  return lower_case(kept);
}

bool starts_with_capital(std::string_view word) {
  for (std::size_t at = 0; at < word.size();) {
    const CodePoint c = next_code_point(word, at);
    if (is_letter(c.value) || is_number_char(c.value)) {
      return is_upper(c.value);
    }
    at = c.end;
  }
  return false;
}

std::string lite_cleanup(std::string_view line) {
  const std::string t = tidy_punctuation(line);
  {
    // A line of nothing but fillers and mark-only words comes back tidied, otherwise unchanged.
    Words scan(t);
    bool only_fillers_and_marks = true;
    bool any_word = false;
    for (std::string_view word = scan.next(); !word.empty(); word = scan.next()) {
      any_word = true;
      const std::string key = word_key(word);
      if (!key.empty() && !is_filler_word(key)) {
        only_fillers_and_marks = false;
        break;
      }
    }
    if (!any_word) {
      return std::string();
    }
    if (only_fillers_and_marks) {
      return t;
    }
  }

  OutputList out(t.size());
  Words words(t);
  std::string_view word = words.next();
  std::string key = word_key(word);
  while (!word.empty()) {
    const std::string_view following = words.next();
    std::string following_key = following.empty() ? std::string() : word_key(following);

    if (key == "you" && following_key == "know" && following.ends_with(',') && !out.empty() &&
        out.last_ends_with(',')) {
      // The aside's two words go; the comma before it stays.
      word = words.next();
      key = word.empty() ? std::string() : word_key(word);
      continue;
    }
    if (is_filler_word(key)) {
      const CodePoint last = previous_code_point(word, word.size());
      if (is_sentence_end(last.value) && !out.empty()) {
        out.move_sentence_end(word.substr(last.begin));
      }
    } else if (!out.empty() && !key.empty() && out.last_key() == key &&
               !out.last_ends_with_sentence_end() && is_plain_word_key(key) &&
               !keeps_doubling(key) && capital_rule_allows_replacing(out.last_body(), word, key)) {
      // P goes with all its marks; W keeps its own.
      out.replace_last(word, std::move(key));
    } else {
      out.append(word, std::move(key));
    }
    word = following;
    key = std::move(following_key);
  }

  std::string result = tidy_punctuation(std::move(out).joined());
  if (!result.empty() && is_upper(next_code_point(t, 0).value)) {
    const CodePoint first = next_code_point(result, 0);
    if (is_lower(first.value)) {
      result.replace(0, first.end, upper_case(std::string_view(result).substr(0, first.end)));
    }
  }
  return result;
}

}  // namespace quillet
