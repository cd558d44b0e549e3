#pragma once
// The preview of a delivered text that the widget shows: at most 16 lines and 960 characters,
// with "…" where it was cut.

#include <string>
#include <string_view>

namespace quillet {

inline constexpr std::size_t PREVIEW_MAX_LINES = 16;
inline constexpr std::size_t PREVIEW_MAX_CHARS = 960;  // Unicode scalar values

// `text` is UTF-8. Line ends become "\n" ("\r\n" counts as one), a final line end is dropped.
std::string preview_text(std::string_view text);

}  // namespace quillet
