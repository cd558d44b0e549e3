/*
 * Walks UTF-8 text with ICU's U8_NEXT and U8_PREV macros, which move an index over one sequence
 * and give a negative code point for ill-formed bytes. The functions differ mainly in how they
 * treat that negative value: trimming stops at it, the prefix counts it as one, and the lossy copy
 * and the display escape write U+FFFD for it. The views returned point into the caller's text and
 * must not outlive it. Case mapping takes another path, through a UTF-16 string and back.
 */
#include "text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace quillet {

namespace {

// The macros work on unsigned byte values; where plain char is signed, 0xC3 would read as -61.
const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

// Empty text counts as ASCII. Without the cast, a signed char from 0x80 up would be negative and
// pass the test.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = bytes_of(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    begin = next;
  }
  std::int32_t end = length;
  // This scan stops at begin, so text of white space alone, where begin has reached length, gives
  // an empty view. For " a " begin is 1 and end becomes 2.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  const auto* bytes = bytes_of(text);
  // Past this many bytes no count that fits here could still be short.
  const std::size_t scan = std::min<std::size_t>(text.size(), std::size_t{INT32_MAX});
  const auto length = static_cast<std::int32_t>(scan);
  std::int32_t end = 0;
  // With "éa" and a count of 1, end moves from 0 to 2, behind both bytes of the é.
  for (std::size_t taken = 0; taken < count && end < length; ++taken) {
    UChar32 c = 0;
    U8_NEXT(bytes, end, length, c);
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = bytes_of(bytes);
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += REPLACEMENT;
    } else {
      // Well-formed sequences are copied as they stand, not encoded again.
      out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

namespace {

template <class Map>
std::string case_mapped(std::string_view text, Map map) {
  // The mapping needs a string it can resize: "ß" is one UTF-16 unit and its upper case "SS" is
  // two.
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless "ı".
  return case_mapped(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string upper_case(std::string_view text) {
  return case_mapped(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string escape_for_display(std::string_view text, bool escape_single_quote) {
  std::string out;
  const auto* s = bytes_of(text);
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += REPLACEMENT;
      continue;
    }
    // Each continue here goes on with the outer loop, so only code points that reach default get
    // to the printable test below.
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
      case '"':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      case '\'':
        if (escape_single_quote) {
          out += '\\';
        }
        out += '\'';
        continue;
      default:
        break;
    }
    // Unprintable characters show by their code point, so an echo cannot garble a terminal.
    if (!u_isprint(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace quillet
