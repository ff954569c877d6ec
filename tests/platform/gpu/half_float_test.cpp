#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/gpu/half_float.hpp"

namespace qel::platform::gpu {
namespace {

struct HalfCase {
  float value;
  std::uint16_t half;
};

TEST(HalfFloatTest, ConvertsKnownValues) {
  const HalfCase cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {6.1035156e-05f, 0x0400},  // smallest normal
      {5.9604645e-08f, 0x0001},  // smallest subnormal
      {0.333251953125f, 0x3555},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(halfToFloat(c.half)), std::bit_cast<std::uint32_t>(c.value)) << c.value;
  }
}

TEST(HalfFloatTest, RoundsToNearestEvenAndSaturatesToInfinity) {
  EXPECT_EQ(floatToHalf(1.0f + 0.00048828125f), 0x3C00);           // half an ulp above 1: tie to even (down)
  EXPECT_EQ(floatToHalf(1.0009765625f + 0.00048828125f), 0x3C02);  // tie to even (up)
  EXPECT_EQ(floatToHalf(1.0f + 0.0005f), 0x3C01);                  // just above the tie
  EXPECT_EQ(floatToHalf(65519.0f), 0x7BFF);
  EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);  // rounds past the largest half
  EXPECT_EQ(floatToHalf(1.0e9f), 0x7C00);
  EXPECT_EQ(floatToHalf(-std::numeric_limits<float>::infinity()), 0xFC00);
  EXPECT_EQ(floatToHalf(2.9802322e-08f), 0x0000);  // exactly half the smallest subnormal: tie to zero
  EXPECT_EQ(floatToHalf(2.9802326e-08f), 0x0001);  // just above it
  EXPECT_EQ(floatToHalf(6.1028e-05f), 0x0400);     // the largest subnormal rounds up to the smallest normal
  EXPECT_EQ(floatToHalf(1.0e-30f), 0x0000);
  EXPECT_EQ(floatToHalf(-1.0e-30f), 0x8000);
  const auto nan = floatToHalf(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
  EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
}

TEST(HalfFloatTest, EveryHalfSurvivesARoundTrip) {
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const bool isNan = (half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0;
    if (isNan) {
      EXPECT_TRUE(std::isnan(halfToFloat(half)));
      continue;
    }
    ASSERT_EQ(floatToHalf(halfToFloat(half)), half) << std::hex << bits;
  }
}

// The compiler's own binary16 conversion is an independent reference for
// rounding of every kind of float.
TEST(HalfFloatTest, MatchesTheCompilersConversion) {
#if defined(__FLT16_MAX__)
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4093) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isnan(value)) continue;
    const auto reference = static_cast<_Float16>(value);
    std::uint16_t expected = 0;
    std::memcpy(&expected, &reference, sizeof(expected));
    ASSERT_EQ(floatToHalf(value), expected) << value;
  }
#else
  GTEST_SKIP() << "this compiler has no _Float16";
#endif
}

}  // namespace
}  // namespace qel::platform::gpu
