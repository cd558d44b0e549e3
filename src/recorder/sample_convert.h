#pragma once
// One converter per device sample format to the 16-bit value the recorder writes. The integer
// formats keep their top 16 bits; the unsigned ones are moved to be centred on zero; floats are
// scaled by 32767, so -1.0 gives -32767 and never -32768.

#include <cstdint>

namespace quillet {

std::int16_t sample_to_i16(std::int8_t x);
std::int16_t sample_to_i16(std::int16_t x);
std::int16_t sample_to_i16(std::int32_t x);
std::int16_t sample_to_i16(std::int64_t x);
std::int16_t sample_to_i16(std::uint8_t x);
std::int16_t sample_to_i16(std::uint16_t x);
std::int16_t sample_to_i16(std::uint32_t x);
std::int16_t sample_to_i16(std::uint64_t x);
std::int16_t sample_to_i16(float x);
std::int16_t sample_to_i16(double x);

}  // namespace quillet
