/*
 * The overload picks the conversion by sample type: signed integers are shifted, unsigned ones
 * have their top bit flipped and go through low16, and both float types share one clamping
 * template.
 */
#include "recorder/sample_convert.h"

#include <algorithm>
#include <cmath>

namespace quillet {

namespace {

// The low 16 bits, read as signed.
std::int16_t low16(std::uint64_t bits) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
}

template <class F>
std::int16_t float_to_i16(F x) {
  // NaN would pass through clamp unchanged, and converting it to an integer is undefined
  // behaviour.
  if (std::isnan(x)) {
    return 0;
  }
  const F scaled = std::clamp(x, F(-1), F(1)) * F(32767);
  return static_cast<std::int16_t>(std::clamp(scaled, F(-32768), F(32767)));
}

}  // namespace

std::int16_t sample_to_i16(std::int8_t x) {
  return static_cast<std::int16_t>(x * 256);
}
std::int16_t sample_to_i16(std::int16_t x) {
  return x;
}
std::int16_t sample_to_i16(std::int32_t x) {
  return static_cast<std::int16_t>(x >> 16);
}
std::int16_t sample_to_i16(std::int64_t x) {
  return static_cast<std::int16_t>(x >> 48);
}
std::int16_t sample_to_i16(std::uint8_t x) {
  // Flipping the top bit recentres the range: 0 gives -32768, 128 gives 0 and 255 gives 32512.
  return low16((std::uint32_t{x} << 8) ^ 0x8000u);
}
std::int16_t sample_to_i16(std::uint16_t x) {
  return low16(std::uint32_t{x} ^ 0x8000u);
}
std::int16_t sample_to_i16(std::uint32_t x) {
  return low16((x >> 16) ^ 0x8000u);
}
std::int16_t sample_to_i16(std::uint64_t x) {
  return low16((x >> 48) ^ 0x8000u);
}
std::int16_t sample_to_i16(float x) {
  return float_to_i16(x);
}
std::int16_t sample_to_i16(double x) {
  return float_to_i16(x);
}

}  // namespace quillet
