#pragma once
// The split pattern of a tokenizer description, compiled with PCRE2 so that it matches what the
// description's own reference tools (ECMAScript regular expressions with the "u" flag) match:
// `\s` is ECMAScript's white space (U+FEFF included, U+0085 and U+180E not), `\d` and `\w` are
// ASCII only, and a `(?i:…)` group folds ASCII letters only. A pattern can also be a plain
// string, matched literally. Compiled patterns are immutable and shared by copies; matching is
// safe from any number of threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace quillet {

class SplitPattern {
 public:
  using Range = std::pair<std::size_t, std::size_t>;  // [begin, end) in bytes

  static Result<SplitPattern> regex(std::string_view pattern);
  static Result<SplitPattern> literal(std::string_view text);

  // Appends the byte ranges of the non-empty matches in `text`, left to right and apart. The
  // text must be well-formed UTF-8 (the caller checks it once). Fails when a match runs into
  // the pattern engine's limits.
  Status find_all(std::string_view text, std::vector<Range>& out) const;

 private:
  SplitPattern() = default;
  static Result<SplitPattern> compile(const std::string& pattern, unsigned options);

  std::shared_ptr<pcre2_real_code_8> code_;
  std::shared_ptr<pcre2_real_match_context_8> limits_;
};

// The pattern rewritten into PCRE2 syntax with the meanings above, or why it cannot be.
// Exposed for its tests.
Result<std::string> ecmascript_pattern_for_pcre2(std::string_view pattern);

}  // namespace quillet
