/*
 * Turns a split pattern into compiled PCRE2 code and reports where it matches in a text. A regular
 * expression is first rewritten so that PCRE2 gives it the ECMAScript meaning, while a literal
 * string skips the rewriting, and both end in the same compile step. That step stores the code and
 * its match limits in shared pointers, so copies of a pattern share them. Searching reads both and
 * keeps its working memory local to the call.
 */
#include "normalize/split_pattern.h"

// Must come before pcre2.h: it makes the unsuffixed names stand for the 8-bit functions and types,
// such as the pcre2_real_code_8 declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace quillet {

namespace {

// ECMAScript's WhiteSpace and LineTerminator code points, as members of a PCRE2 class.
constexpr std::string_view SPACE_MEMBERS =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

// Generous for the patterns tokenizers use (a few steps per match), small enough that a
// description with a runaway pattern fails an encode instead of hanging it.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 10'000;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Expects an ASCII letter: whatever is not in a-z is shifted as if it were upper-case, so callers
// test with is_ascii_letter first.
char other_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c - 'A' + 'a');
}

std::string pcre2_message(int code) {
  // With 8-bit code units the size in bytes is also the size in units that PCRE2 asks for.
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return fmt::format("error {}", code);
  }
  return std::string(reinterpret_cast<const char*>(buffer));
}

// Copies an escape that names something by letters (\p{L}, \x{41}, \N{…}) whole, so that the
// letters are never case-folded; returns the index after it.
std::size_t copy_braced(std::string_view p, std::size_t i, std::string& out) {
  // p[i] is the letter after the backslash.
  std::size_t end = i + 1;
  // A missing '}' takes the rest of the pattern along and leaves the complaint to the compile
  // step.
  if (end < p.size() && p[end] == '{') {
    const auto close = p.find('}', end);
    end = close == p.npos ? p.size() : close + 1;
  } else if (p[i] == 'p' || p[i] == 'P') {
    end = std::min(p.size(), end + 1);  // \pL
  } else if (p[i] == 'x') {
    // At most two hex digits belong to the escape: of \x41B this copies \x41 and leaves B to be
    // read as an ordinary character.
    while (end < p.size() && end < i + 3 && std::isxdigit(static_cast<unsigned char>(p[end]))) {
      ++end;
    }
  }
  out += '\\';
  out.append(p.substr(i, end - i));
  return end;
}

}  // namespace

// Walks the pattern once, tracking whether it is inside a class and which open groups fold case.
// PCRE2's own (?i: is avoided because in UTF mode it folds beyond ASCII; letters are spelt out as
// classes instead. For example, (?i:'s|'t)x becomes (?:'[sS]|'[tT])x, where the x after the group
// stays as it is.
Result<std::string> ecmascript_pattern_for_pcre2(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  std::vector<bool> groups;  // per open group: whether it folds case
  int folding = 0;           // open groups that fold case
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        return make_error("the pattern ends with a lone backslash");
      }
      const char e = p[i + 1];
      if (e == 's') {
        // Inside a class the members are spliced in bare, since brackets there would nest; outside
        // they need brackets of their own.
        out += in_class ? std::string(SPACE_MEMBERS) : fmt::format("[{}]", SPACE_MEMBERS);
        i += 2;
      } else if (e == 'S') {
        if (in_class) {
          return make_error("\\S inside a character class is not supported");
        }
        out += fmt::format("[^{}]", SPACE_MEMBERS);
        i += 2;
      } else if (e == 'p' || e == 'P' || e == 'x' || e == 'N') {
        i = copy_braced(p, i + 1, out);
      } else {
        // Both bytes are copied together so that an escaped bracket or parenthesis does not change
        // the class or group state.
        out += c;
        out += e;
        i += 2;
      }
      continue;
    }
    if (in_class) {
      // A POSIX name such as [:alpha:] is copied whole, otherwise its ']' would be taken for the
      // end of the class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const auto close = p.find(":]", i + 2);
        const auto end = close == p.npos ? p.size() : close + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      if (c == ']') {
        in_class = false;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      // Class members are copied without folding, so accepting the class here would silently miss
      // the other case of its letters.
      if (folding > 0) {
        return make_error("a character class inside (?i:…) is not supported");
      }
      in_class = true;
      out += c;
      ++i;
      // A ']' right after the opening (or after '^') is a member, not the end.
      if (i < p.size() && p[i] == '^') {
        out += p[i++];
      }
      if (i < p.size() && p[i] == ']') {
        out += p[i++];
      }
      continue;
    }
    if (c == '(') {
      if (p.substr(i).starts_with("(?i:")) {
        groups.push_back(true);
        ++folding;
        out += "(?:";
        i += 4;
        continue;
      }
      if (p.substr(i).starts_with("(?") && i + 2 < p.size()) {
        const char k = p[i + 2];
        const bool known = k == ':' || k == '=' || k == '!' || k == '<' || k == '>' || k == '#';
        if (!known) {
          return make_error(fmt::format("the group \"{}\" is not supported", p.substr(i, 4)));
        }
      }
      // A plain group inside a folding one is recorded as false, yet its letters still fold
      // because the count stays above zero until the outer group closes.
      groups.push_back(false);
      out += c;
      ++i;
      continue;
    }
    if (c == ')') {
      // An unmatched ')' leaves the stack alone and is copied, so PCRE2 reports it.
      if (!groups.empty()) {
        folding -= groups.back() ? 1 : 0;
        groups.pop_back();
      }
      out += c;
      ++i;
      continue;
    }
    if (folding > 0 && is_ascii_letter(c)) {
      out += '[';
      out += c;
      out += other_case(c);
      out += ']';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Shared by both factories. PCRE2_UTF is added for both, so patterns and subjects are read as code
// points and not as bytes.
Result<SplitPattern> SplitPattern::compile(const std::string& pattern, unsigned options) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       options | PCRE2_UTF, &code, &offset, nullptr);
  if (compiled == nullptr) {
    return make_error(
        fmt::format("the pattern does not compile: {} (at byte {})", pcre2_message(code), offset));
  }
  SplitPattern result;
  // Owned from here on, so the early return below frees the compiled code too.
  result.code_.reset(compiled, pcre2_code_free);
  // Without the JIT (not every machine has it) the interpreter gives the same matches.
  (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  pcre2_match_context* limits = pcre2_match_context_create(nullptr);
  if (limits == nullptr) {
    return make_error("out of memory for the pattern");
  }
  pcre2_set_match_limit(limits, MATCH_LIMIT);
  pcre2_set_depth_limit(limits, DEPTH_LIMIT);
  result.limits_.reset(limits, pcre2_match_context_free);
  return result;
}

Result<SplitPattern> SplitPattern::regex(std::string_view pattern) {
  auto rewritten = ecmascript_pattern_for_pcre2(pattern);
  if (!rewritten) {
    return Error{rewritten.error()};
  }
  // \C matches a single byte and could end a match inside a character, so PCRE2 is told to refuse
  // it. PCRE2_UCP is left out, which keeps \d and \w on ASCII.
  return compile(*rewritten, PCRE2_NEVER_BACKSLASH_C);
}

Result<SplitPattern> SplitPattern::literal(std::string_view text) {
  // An empty literal would match emptily everywhere, and find_all drops empty matches, so it could
  // never split anything.
  if (text.empty()) {
    return make_error("the split string is empty");
  }
  return compile(std::string(text), PCRE2_LITERAL);
}

// The match data is created per call, which is what lets threads share one pattern. If a match
// fails, the ranges found before it remain in `out`.
Status SplitPattern::find_all(std::string_view text, std::vector<Range>& out) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
  if (!data) {
    return make_error("out of memory for the pattern's matches");
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    // The whole text is passed with a start offset, not a shortened view, so that look-behinds and
    // anchors still see what precedes `at`. Skipping the UTF check relies on the caller having
    // validated the text.
    const int rc = pcre2_match(code_.get(), subject, text.size(), at, PCRE2_NO_UTF_CHECK,
                               data.get(), limits_.get());
    if (rc == PCRE2_ERROR_NOMATCH) {
      break;
    }
    if (rc < 0) {
      return make_error(fmt::format("the split pattern failed: {}", pcre2_message(rc)));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    if (end > begin) {
      out.emplace_back(begin, end);
      at = end;
      continue;
    }
    // An empty match: move on by one character (the text is well-formed UTF-8).
    at = begin + 1;
    // Steps over continuation bytes, as PCRE2 must not start inside a character. With x* on "éx"
    // the empty match at 0 moves `at` to 1, then past the second byte of é to 2, where x is found.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return {};
}

}  // namespace quillet
