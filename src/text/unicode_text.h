#pragma once
// Text helpers in the Unicode sense, shared by every module that handles user or peer text.

#include <string>
#include <string_view>

namespace quillet {

// Without the code points of the Unicode White_Space property at either end. Ill-formed bytes
// count as text, not as white space.
std::string_view trim_white_space(std::string_view text);

// Every byte below 0x80.
bool is_ascii(std::string_view text);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` code points of the text, never cutting a UTF-8 sequence in two. An ill-formed
// sequence counts as one code point.
std::string_view first_code_points(std::string_view text, std::size_t count);

// Full Unicode lower-case mapping (root locale).
std::string lower_case(std::string_view text);
// Full Unicode upper-case mapping (root locale): "ß" becomes "SS".
std::string upper_case(std::string_view text);

// The text in a form safe to echo in a log or a terminal: backslash escapes for the backslash,
// double quotes (single quotes too when asked), NUL, tab, CR and LF; other unprintable code
// points as \u{hex}; ill-formed bytes as U+FFFD.
std::string escape_for_display(std::string_view text, bool escape_single_quote);

}  // namespace quillet
