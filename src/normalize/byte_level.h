#pragma once
// The byte-level alphabet of byte-level BPE: each of the 256 byte values stands for one
// printable code point (printable Latin-1 bytes for themselves, the others for U+0100 onwards),
// so that any byte string can be written, and merged, as text.

#include <array>
#include <string>

namespace quillet {

// The UTF-8 text of each byte's symbol.
const std::array<std::string, 256>& byte_level_symbols();

// The byte a symbol stands for, or -1 when the code point is no symbol.
int byte_of_symbol(char32_t code_point);

}  // namespace quillet
