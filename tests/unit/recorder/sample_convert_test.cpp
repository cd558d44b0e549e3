/*
 * Pins how one sample of each integer or float type becomes a signed 16-bit value, including the
 * limits, where integers reach -32768 but floats stop at -32767.
 */
#include "recorder/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quillet {
namespace {

TEST(SampleToI16, IntegerFormatsKeepTheirTopBitsAndUnsignedOnesAreCentred) {
  EXPECT_EQ(sample_to_i16(std::int8_t{-128}), -32768);
  EXPECT_EQ(sample_to_i16(std::int8_t{1}), 256);
  // Narrow samples are scaled by 256 without filling the low byte: 127 * 256 = 32512, not 32767.
  EXPECT_EQ(sample_to_i16(std::int8_t{127}), 32512);
  EXPECT_EQ(sample_to_i16(std::int16_t{-12345}), -12345);
  EXPECT_EQ(sample_to_i16(std::int32_t{0x7fffffff}), 32767);
  EXPECT_EQ(sample_to_i16(std::int32_t{-1}), -1);  // arithmetic shift
  // The low 16 bits are dropped without rounding, so 0x00012345 leaves 1.
  EXPECT_EQ(sample_to_i16(std::int32_t{0x00012345}), 1);
  EXPECT_EQ(sample_to_i16(std::int64_t{-1}), -1);
  EXPECT_EQ(sample_to_i16(std::numeric_limits<std::int64_t>::min()), -32768);
  EXPECT_EQ(sample_to_i16(std::int64_t{0x1234'0000'0000'0000}), 0x1234);

  EXPECT_EQ(sample_to_i16(std::uint8_t{0}), -32768);
  EXPECT_EQ(sample_to_i16(std::uint8_t{128}), 0);
  // Half the range is taken off first: 255 - 128 = 127, then 127 * 256 = 32512.
  EXPECT_EQ(sample_to_i16(std::uint8_t{255}), 32512);
  EXPECT_EQ(sample_to_i16(std::uint16_t{0}), -32768);
  EXPECT_EQ(sample_to_i16(std::uint16_t{32768}), 0);
  EXPECT_EQ(sample_to_i16(std::uint16_t{65535}), 32767);
  EXPECT_EQ(sample_to_i16(std::uint32_t{0x8000'0000}), 0);
  EXPECT_EQ(sample_to_i16(std::uint32_t{0}), -32768);
  EXPECT_EQ(sample_to_i16(std::uint64_t{0x8000'0000'0000'0000}), 0);
  EXPECT_EQ(sample_to_i16(std::numeric_limits<std::uint64_t>::max()), 32767);
}

TEST(SampleToI16, FloatsAreClampedScaledBy32767AndTruncated) {
  struct Case {
    double in;
    std::int16_t out;
  };
  // Truncation goes towards zero on both sides: -0.5 * 32767 = -16383.5 gives -16383, where
  // rounding down would give -16384.
  const Case cases[] = {{1.5, 32767},   {1.0, 32767}, {-1.0, -32767}, {-7.0, -32767}, {0.5, 16383},
                        {-0.5, -16383}, {0.0, 0},     {1e-9, 0},      {0.25, 8191}};
  for (const auto& c : cases) {
    EXPECT_EQ(sample_to_i16(static_cast<float>(c.in)), c.out) << "f32 " << c.in;
    EXPECT_EQ(sample_to_i16(c.in), c.out) << "f64 " << c.in;
  }
  // NaN needs a defined result of its own, since converting it to an integer is undefined
  // behaviour in C++.
  EXPECT_EQ(sample_to_i16(std::nanf("")), 0);
  EXPECT_EQ(sample_to_i16(std::nan("")), 0);
  EXPECT_EQ(sample_to_i16(std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(sample_to_i16(-std::numeric_limits<double>::infinity()), -32767);
}

}  // namespace
}  // namespace quillet
