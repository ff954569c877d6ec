/*
 * Checks MediaTime, a 64-bit tick count over a 32-bit timescale, with GoogleTest. The cases run
 * from construction and conversion to ordering, sums, negation and scaling by a ratio, and dwell
 * on ties, the 64-bit limits and the non-numeric kinds: invalid, indefinite and the two
 * infinities. Many numeric results go through expectExactly, because operator== treats equal
 * instants at different timescales as equal and would hide a wrong scale. The tests share
 * constants but no mutable state, so they do not depend on running in order.
 */
#include "platform/media/media_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qel::platform {
namespace {

// The signed range is lopsided: kMin is -2^63 while kMax is 2^63 - 1, so negating kMin gives a
// value one too large for 64 bits. The negation cases further down rest on this.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMaxScale = std::numeric_limits<std::int32_t>::max();
using Rounding = MediaTime::Rounding;

// Same value and timescale, not merely the same instant.
void expectExactly(const MediaTime& t, std::int64_t value, std::int32_t scale) {
  // These are EXPECT checks, so a mismatch in one still lets the others report, and a failure
  // shows kind, value and scale together.
  EXPECT_TRUE(t.isNumeric());
  EXPECT_EQ(t.value, value);
  EXPECT_EQ(t.timescale, scale);
}

TEST(MediaTime, ConstructionAndKinds) {
  EXPECT_TRUE(MediaTime(1, 30).isNumeric());
  // A timescale has to be positive; zero and negative ones give an invalid time whatever the value
  // is.
  EXPECT_FALSE(MediaTime(1, 0).isValid());
  EXPECT_FALSE(MediaTime(1, -30).isValid());
  EXPECT_FALSE(MediaTime().isValid());
  // Indefinite is valid but not numeric, so isValid() alone does not mean that a time has a usable
  // value and timescale.
  EXPECT_TRUE(MediaTime::indefinite().isValid());
  EXPECT_FALSE(MediaTime::indefinite().isNumeric());
  EXPECT_TRUE(MediaTime::positiveInfinity().isPositiveInfinity());
  EXPECT_EQ(MediaTime(3, 2).seconds(), 1.5);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
  EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
}

struct SecondsCase {
  double seconds;
  std::int32_t scale;
  std::int64_t value;
};

TEST(MediaTime, FromSecondsRoundsTheExactValueHalfAwayFromZero) {
  // Ticks are seconds times scale, rounded once. For example, 1234.5678 s at 1000 is about
  // 1234567.8 ticks and becomes 1234568, while 9.2e9 s at 1'000'000'000 gives 9.2e18, just below
  // kMax at about 9.22e18.
  const SecondsCase cases[] = {
      {1.5, 1, 2},
      {-1.5, 1, -2},
      {2.5, 1, 3},
      {-2.5, 1, -3},
      {0.25, 2, 1},  // exactly half a tick: away from zero
      {-0.25, 2, -1},
      {1.0 / 3.0, 3, 1},
      {0.1, 1'000'000'000, 100'000'000},
      {1e-12, 1'000'000'000, 0},
      {1e-300, kMaxScale, 0},
      // 0.35 is slightly below 7/20 in binary, so it is not a tie at 10.
      {0.35, 10, 3},
      {1234.5678, 1000, 1234568},
      {9.2e9, 1'000'000'000, 9'200'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    expectExactly(MediaTime::fromSeconds(c.seconds, c.scale), c.value, c.scale);
  }
  EXPECT_EQ(MediaTime::fromSeconds(-0.0, 48000).value, 0);
}

TEST(MediaTime, FromSecondsSpecialInputs) {
  EXPECT_FALSE(MediaTime::fromSeconds(std::nan(""), 600).isValid());
  EXPECT_FALSE(MediaTime::fromSeconds(1.0, 0).isValid());
  EXPECT_TRUE(MediaTime::fromSeconds(INFINITY, 600).isPositiveInfinity());
  EXPECT_TRUE(MediaTime::fromSeconds(-INFINITY, 600).isNegativeInfinity());
  // Too large for 64 bits at this scale.
  EXPECT_TRUE(MediaTime::fromSeconds(1e10, 1'000'000'000).isPositiveInfinity());
  // Overflow keeps the sign of the input, so a huge negative number of seconds ends at negative
  // infinity.
  EXPECT_TRUE(MediaTime::fromSeconds(-1e300, 1).isNegativeInfinity());
  // 2^63 is one more than kMax and must not be accepted as a value. The next line uses 2^63 -
  // 1024, the largest double below it, which still fits exactly.
  EXPECT_TRUE(MediaTime::fromSeconds(9223372036854775808.0, 1).isPositiveInfinity());
  expectExactly(MediaTime::fromSeconds(9223372036854774784.0, 1), 9223372036854774784, 1);
}

TEST(MediaTime, ConvertedRoundsAsAsked) {
  const MediaTime t(-7, 4);               // -1.75 s
  expectExactly(*t.converted(2), -4, 2);  // -3.5 ticks: half away from zero
  expectExactly(*t.converted(2, Rounding::towardZero), -3, 2);
  expectExactly(*t.converted(2, Rounding::awayFromZero), -4, 2);
  expectExactly(*t.converted(2, Rounding::towardPositiveInfinity), -3, 2);
  expectExactly(*t.converted(2, Rounding::towardNegativeInfinity), -4, 2);
  // The positive twin, +3.5 ticks, shows that the default rounding is symmetric about zero.
  expectExactly(*MediaTime(7, 4).converted(2), 4, 2);
  expectExactly(*MediaTime(7, 4).converted(2, Rounding::towardPositiveInfinity), 4, 2);
  expectExactly(*MediaTime(1001, 30000).converted(48000), 1602, 48000);  // 1601.6
  // The exact quotient is 9223372036854775.807, so it rounds up. A detour through double could not
  // hold that fraction, since doubles of this size are whole numbers or halves at best.
  expectExactly(*MediaTime(kMax, 1000).converted(1), 9223372036854776, 1);
  expectExactly(*MediaTime(5, 3).converted(3), 5, 3);

  EXPECT_FALSE(MediaTime(kMax, 1).converted(2));  // does not fit
  // Going from scale 1000 to 1'000'000 multiplies the value by 1000. A conversion that does not
  // fit returns an empty result, unlike fromSeconds, which turns to infinity.
  EXPECT_FALSE(MediaTime(kMin, 1000).converted(1'000'000));
  EXPECT_FALSE(MediaTime(1, 1).converted(0));
  EXPECT_FALSE(MediaTime::positiveInfinity().converted(600));
  EXPECT_FALSE(MediaTime::invalid().converted(600));
}

TEST(MediaTime, ComparesExactlyAcrossTimescales) {
  EXPECT_EQ(MediaTime(1, 2), MediaTime(2, 4));
  EXPECT_LT(MediaTime(1001, 30000), MediaTime(1, 29));
  // One tick apart at scales whose cross products exceed 64 bits.
  EXPECT_LT(MediaTime(kMax - 1, kMaxScale), MediaTime(kMax, kMaxScale));
  // With equal values the smaller timescale means longer ticks, so the right side is later. For
  // the negative values on the next line the same effect reverses: kMin seconds is earlier than
  // half of it.
  EXPECT_LT(MediaTime(kMax, kMaxScale), MediaTime(kMax, kMaxScale - 1));
  EXPECT_LT(MediaTime(kMin, 1), MediaTime(kMin, 2));
  EXPECT_EQ(MediaTime::maximum(MediaTime(1, 2), MediaTime(1, 3)), MediaTime(1, 2));
  EXPECT_EQ(MediaTime::minimum(MediaTime(1, 2), MediaTime(1, 3)), MediaTime(1, 3));
}

TEST(MediaTime, EveryKindHasAPlaceInTheOrder) {
  // −infinity < numeric < indefinite < +infinity < invalid
  std::vector<MediaTime> times = {
      MediaTime::invalid(), MediaTime::positiveInfinity(), MediaTime(kMax, 1), MediaTime::indefinite(),
      MediaTime(kMin, 1),   MediaTime::negativeInfinity(), MediaTime(0, 1)};
  // Sorting needs a strict weak ordering over these kinds, which is why invalid has a fixed place
  // instead of behaving like NaN.
  std::sort(times.begin(), times.end());
  EXPECT_TRUE(times[0].isNegativeInfinity());
  EXPECT_EQ(times[1], MediaTime(kMin, 1));
  EXPECT_EQ(times[2], MediaTime(0, 1));
  EXPECT_EQ(times[3], MediaTime(kMax, 1));
  EXPECT_TRUE(times[4].isIndefinite());
  EXPECT_TRUE(times[5].isPositiveInfinity());
  EXPECT_FALSE(times[6].isValid());
  // Invalid times compare equal whatever value they were built with.
  EXPECT_EQ(MediaTime::invalid(), MediaTime(5, 0));
  // Invalid sorts last, so maximum() passes it on.
  EXPECT_EQ(MediaTime::maximum(MediaTime(1, 1), MediaTime::invalid()), MediaTime::invalid());
}

TEST(MediaTime, SumsAndDifferencesAreExact) {
  expectExactly(MediaTime(1, 30) + MediaTime(2, 30), 3, 30);
  expectExactly(MediaTime(1, 30) - MediaTime(1, 20), -1, 60);  // least common multiple
  // The least common multiple of 30000 and 48000 is 240000: 1001 * 8 + 1024 * 5 = 8008 + 5120 =
  // 13128.
  expectExactly(MediaTime(1001, 30000) + MediaTime(1024, 48000), 13128, 240000);
  expectExactly(MediaTime(5, 1) - MediaTime(3, 1'000'000'000), 4'999'999'997, 1'000'000'000);
  // Coprime large scales: the sum moves to the largest timescale, rounded.
  const MediaTime sum = MediaTime(1, kMaxScale) + MediaTime(1, kMaxScale - 1);
  // Neighbouring integers share no factor, so the common timescale would be their product, near
  // 2^62, far beyond 32 bits. At kMaxScale the exact sum is a hair over 2 ticks and rounds to 2.
  EXPECT_EQ(sum.timescale, kMaxScale);
  EXPECT_EQ(sum.value, 2);
}

TEST(MediaTime, OverflowMovesToCoarserScalesThenInfinity) {
  // kMax + kMax at scale 1000 fits at 500 (the scale halved once).
  expectExactly(MediaTime(kMax, 1000) + MediaTime(kMax, 1000), kMax, 500);
  expectExactly(MediaTime(kMin, 1000) + MediaTime(kMin, 1000), kMin, 500);
  // At timescale 1 there is no coarser scale to move to, so the sum becomes infinite.
  EXPECT_TRUE((MediaTime(kMax, 1) + MediaTime(1, 1)).isPositiveInfinity());
  EXPECT_TRUE((MediaTime(kMin, 1) - MediaTime(1, 1)).isNegativeInfinity());
  EXPECT_TRUE((-MediaTime(kMin, 1)).isPositiveInfinity());
  // 2^63 ticks at scale 2 do not fit, but halving both gives 2^62 at scale 1. Dividing by -2
  // builds that expected value without overflowing.
  expectExactly(-MediaTime(kMin, 2), kMin / -2, 1);
  expectExactly(-MediaTime(3, 2), -3, 2);
}

TEST(MediaTime, SpecialKindsInArithmetic) {
  const MediaTime one(1, 1);
  const auto inf = MediaTime::positiveInfinity();
  const auto negInf = MediaTime::negativeInfinity();
  const auto indefinite = MediaTime::indefinite();
  EXPECT_FALSE((one + MediaTime::invalid()).isValid());
  // Invalid outranks the other kinds, and indefinite outranks infinity, in whichever operand it
  // stands.
  EXPECT_FALSE((MediaTime::invalid() - inf).isValid());
  EXPECT_TRUE((one + indefinite).isIndefinite());
  EXPECT_TRUE((inf + indefinite).isIndefinite());
  EXPECT_TRUE((one + inf).isPositiveInfinity());
  EXPECT_TRUE((one - inf).isNegativeInfinity());
  EXPECT_TRUE((negInf - one).isNegativeInfinity());
  EXPECT_TRUE((inf + inf).isPositiveInfinity());
  EXPECT_TRUE((inf - negInf).isPositiveInfinity());
  // Opposite infinities have no meaningful sum, so they give indefinite; subtracting equal
  // infinities is the same case.
  EXPECT_TRUE((inf + negInf).isIndefinite());
  EXPECT_TRUE((inf - inf).isIndefinite());
  EXPECT_TRUE((-inf).isNegativeInfinity());
}

TEST(MediaTime, MultipliedByRatio) {
  expectExactly(MediaTime(1001, 30000).multipliedByRatio(5, 2), 2503, 30000);  // 2502.5 rounds away
  expectExactly(MediaTime(-1001, 30000).multipliedByRatio(5, 2), -2503, 30000);
  expectExactly(MediaTime(3, 10).multipliedByRatio(-1, 3), -1, 10);
  // The sign may sit on either part of the ratio: 3 * 1 / -3 is -1, as in the line before.
  expectExactly(MediaTime(3, 10).multipliedByRatio(1, -3), -1, 10);
  // Twice kMax does not fit at scale 1000, so the product uses the same coarser-scale step as
  // addition; at scale 1 it becomes infinite.
  expectExactly(MediaTime(kMax, 1000).multipliedByRatio(2, 1), kMax, 500);
  EXPECT_TRUE(MediaTime(kMax, 1).multipliedByRatio(2, 1).isPositiveInfinity());
  EXPECT_TRUE(MediaTime(kMax, 1).multipliedByRatio(-2, 1).isNegativeInfinity());
  EXPECT_FALSE(MediaTime(1, 1).multipliedByRatio(1, 0).isValid());
  EXPECT_FALSE(MediaTime::invalid().multipliedByRatio(1, 1).isValid());
  EXPECT_TRUE(MediaTime::positiveInfinity().multipliedByRatio(-1, 2).isNegativeInfinity());
  EXPECT_TRUE(MediaTime::indefinite().multipliedByRatio(-1, 2).isIndefinite());
}

}  // namespace
}  // namespace qel::platform
