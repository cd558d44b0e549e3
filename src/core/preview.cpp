/*
 * Shortens UTF-8 text to a limited number of lines and code points. preview_text splits the text
 * into lines, joins the first ones, then cuts the result between code points. If either limit
 * dropped something, it trims the end and adds the ellipsis.
 */
#include "core/preview.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillet {

namespace {

bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The code point that ends just before `end`, and where it starts.
char32_t code_point_before(std::string_view text, std::size_t end, std::size_t& start) {
  // Needs end > 0 and valid UTF-8. Steps back over bytes of the form 10xxxxxx until it reaches the
  // lead byte.
  start = end - 1;
  while (start > 0 && is_continuation_byte(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  const auto lead = static_cast<unsigned char>(text[start]);
  const std::size_t length = end - start;
  // The lead byte gives its payload bits and each later byte adds six: E3 80 80 gives 3, then
  // 0xC0, then 0x3000, which is a white space.
  char32_t cp = length == 1   ? lead
                : length == 2 ? lead & 0x1F
                : length == 3 ? lead & 0x0F
                              : lead & 0x07;
  for (std::size_t i = start + 1; i < end; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

void trim_trailing_white_space(std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = 0;
    if (!is_white_space(code_point_before(text, end, start))) {
      break;
    }
    end = start;
  }
  text.resize(end);
}

// The byte length of the first `count` code points, or nothing when the text has no more.
std::optional<std::size_t> prefix_of_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation_byte(static_cast<unsigned char>(text[i]))) {
      // Only a further code point proves the text too long: "aéb" with count 2 returns 3, the
      // offset of b, while count 3 returns nothing.
      if (seen == count) {
        return i;
      }
      ++seen;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string preview_text(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      // A line end at the very end starts no further line.
      if (from < text.size() || lines.empty()) {
        lines.push_back(text.substr(from));
      }
      break;
    }
    std::string_view line = text.substr(from, end - from);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    from = end + 1;
  }

  bool cut = lines.size() > PREVIEW_MAX_LINES;
  std::string preview;
  for (std::size_t i = 0; i < lines.size() && i < PREVIEW_MAX_LINES; ++i) {
    if (i > 0) {
      preview.push_back('\n');
    }
    preview.append(lines[i]);
  }
  // The line feeds put in above count as characters here.
  if (auto within = prefix_of_code_points(preview, PREVIEW_MAX_CHARS)) {
    preview.resize(*within);
    cut = true;
  }
  if (cut) {
    // Seventeen empty lines join to 15 line feeds, which are all trimmed, leaving the ellipsis
    // alone.
    trim_trailing_white_space(preview);
    preview.append("\u2026");
  }
  return preview;
}

}  // namespace quillet
