/*
 * Maps bytes to their symbols and back. Both directions rest on stands_for_itself and on the
 * numbering in make_code_points, so a change there moves both; each table is built on first use
 * and then kept.
 */
#include "normalize/byte_level.h"

namespace quillet {

namespace {

bool stands_for_itself(int byte) {
  return (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
         (byte >= 0xAE && byte <= 0xFF);
}

std::array<char32_t, 256> make_code_points() {
  std::array<char32_t, 256> points{};
  char32_t next = 0x100;
  for (int byte = 0; byte < 256; ++byte) {
    // The other bytes are numbered in byte order: 0x00 gets U+0100, 0x20 gets U+0120 and the last,
    // 0xAD, gets U+0143.
    points[byte] = stands_for_itself(byte) ? static_cast<char32_t>(byte) : next++;
  }
  return points;
}

const std::array<char32_t, 256>& code_points() {
  static const auto points = make_code_points();
  return points;
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {  // every symbol lies below U+0800
    // For example, U+0120 gives the two bytes C4 A0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

const std::array<std::string, 256>& byte_level_symbols() {
  static const auto symbols = [] {
    std::array<std::string, 256> texts;
    for (int byte = 0; byte < 256; ++byte) {
      texts[byte] = utf8_of(code_points()[byte]);
    }
    return texts;
  }();
  return symbols;
}

int byte_of_symbol(char32_t code_point) {
  if (code_point < 0x100) {
    // A plain space gives -1, since byte 0x20 is written as U+0120.
    return stands_for_itself(static_cast<int>(code_point)) ? static_cast<int>(code_point) : -1;
  }
  static const auto bytes = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int byte = 0; byte < 256; ++byte) {
      if (code_points()[byte] >= 0x100) {
        table[code_points()[byte] - 0x100] = byte;
      }
    }
    return table;
  }();
  return code_point < 0x200 ? bytes[code_point - 0x100] : -1;
}

}  // namespace quillet
