/*
 * Tests how ScopeAxis::forSignal picks the scale of a luma scope from transfer, range and bit
 * depth, and how the finished axis converts between codes, fractions, IRE and nits. The black and
 * white codes chosen by forSignal anchor the IRE and nits conversions, which give no result on an
 * axis that lacks what they need. Some tests alter the fields of a finished axis to reach
 * degenerate spans that forSignal does not produce in these cases.
 */
#include "color/scopes/scope_axis.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qel::color {
namespace {

using core::SignalRange;
using T = ScopeTransferTag;

// Names the element type, because auto and the nested braces below could not deduce it from a bare
// list.
std::vector<ScopeMark> marks(std::initializer_list<ScopeMark> list) { return list; }

struct SignalAxisCase {
  const char* name;
  std::optional<T> transfer;
  std::optional<SignalRange> range;
  int depth;
  bool codedLumaUnavailable;
  ScopeAxis expected;
};

// Builds the expected axis field by field, without forSignal, so the comparison does not test the
// function against itself. The minimum code is 0 for every expected axis, also for video range,
// where black lies higher.
ScopeAxis axis(const char* name, int maximum, std::vector<ScopeMark> marks, bool ire, bool nits,
               std::optional<int> black, std::optional<int> white) {
  ScopeAxis a;
  a.name = name;
  a.minimumCode = 0;
  a.maximumCode = maximum;
  a.marks = std::move(marks);
  a.usesIRE = ire;
  a.usesAbsoluteNits = nits;
  a.blackCode = black;
  a.whiteCode = white;
  return a;
}

TEST(ScopeAxis, SignalAxes) {
  // Video range in 8 bits spans 235 - 16 = 219 codes. 25% is 16 + 54.75 = 70.75, rounded to 71,
  // and 50% is 125.5, rounded up to 126.
  const auto percent8Video = marks({{"0%", 16}, {"25%", 71}, {"50%", 126}, {"75%", 180}, {"100%", 235}});
  // Depths below 10 use codes up to 255 and depths from 10 up use codes up to 1023, so 9 bits
  // count as 8 and 12 bits as 10. Unavailable coded luma overrides the depth and gives 255. A
  // missing transfer or range drops the marks and the black and white codes, but the depth still
  // sets the maximum.
  const SignalAxisCase cases[] = {
      {"PQ 10-bit video", T::pq, SignalRange::video, 10, false,
       axis("PQ", 1023,
            marks({{"0 nits", 64},
                   {"1 nit", 195},
                   {"10 nits", 327},
                   {"100 nits", 509},
                   {"203 nits", 573},
                   {"1000 nits", 723},
                   {"4000 nits", 855},
                   {"10000 nits", 940}}),
            false, true, 64, 940)},
      {"PQ 8-bit full", T::pq, SignalRange::full, 8, false,
       axis("PQ", 255,
            marks({{"0 nits", 0},
                   {"1 nit", 38},
                   {"10 nits", 76},
                   {"100 nits", 130},
                   {"203 nits", 148},
                   {"1000 nits", 192},
                   {"4000 nits", 230},
                   {"10000 nits", 255}}),
            false, true, 0, 255)},
      {"SDR 8-bit video", T::gamma24, SignalRange::video, 8, false,
       axis("%", 255, percent8Video, true, false, 16, 235)},
      {"sRGB 9-bit video uses 8-bit codes", T::srgb, SignalRange::video, 9, false,
       axis("%", 255, percent8Video, true, false, 16, 235)},
      {"SDR 10-bit video", T::gamma22, SignalRange::video, 10, false,
       axis("%", 1023, marks({{"0%", 64}, {"25%", 283}, {"50%", 502}, {"75%", 721}, {"100%", 940}}), true, false, 64,
            940)},
      {"HLG 10-bit full", T::hlg, SignalRange::full, 10, false,
       axis("HLG %", 1023, marks({{"0%", 0}, {"25%", 256}, {"50%", 512}, {"75%", 767}, {"100%", 1023}}), false, false,
            0, 1023)},
      {"HLG 8-bit video", T::hlg, SignalRange::video, 8, false,
       axis("HLG %", 255, percent8Video, false, false, 16, 235)},
      {"SDR 8-bit full", T::gamma26, SignalRange::full, 8, false,
       axis("Code", 255, marks({{"0", 0}, {"255", 255}}), false, false, 0, 255)},
      {"SDR 12-bit full", T::srgb, SignalRange::full, 12, false,
       axis("Code", 1023, marks({{"0", 0}, {"1023", 1023}}), false, false, 0, 1023)},
      {"RGB sample", T::pq, SignalRange::video, 10, true, axis("Code", 255, {}, false, false, {}, {})},
      {"no transfer", std::nullopt, SignalRange::video, 10, false, axis("Code", 1023, {}, false, false, {}, {})},
      {"no range", T::pq, std::nullopt, 8, false, axis("Code", 255, {}, false, false, {}, {})},
      {"depth 0", std::nullopt, std::nullopt, 0, false, axis("Code", 255, {}, false, false, {}, {})},
  };
  for (const SignalAxisCase& c : cases) {
    EXPECT_EQ(ScopeAxis::forSignal(c.transfer, c.range, c.depth, c.codedLumaUnavailable), c.expected) << c.name;
  }
}

TEST(ScopeAxis, Fraction) {
  const ScopeAxis tenBit = ScopeAxis::forSignal(T::pq, SignalRange::video, 10, false);
  EXPECT_EQ(tenBit.fraction(0), 0);
  EXPECT_EQ(tenBit.fraction(1023), 1);
  EXPECT_DOUBLE_EQ(tenBit.fraction(512), 512.0 / 1023);
  EXPECT_DOUBLE_EQ(tenBit.fraction(-1023), -1);  // not clamped
  EXPECT_DOUBLE_EQ(tenBit.fraction(2046), 2);

  ScopeAxis flat = tenBit;
  // A span of zero would divide by zero, so the fraction is defined as 0 for every code.
  flat.maximumCode = 0;
  EXPECT_EQ(flat.fraction(500), 0);
  flat.minimumCode = 10;  // upside down
  EXPECT_EQ(flat.fraction(500), 0);
  // The span here is 2^32 - 1, which does not fit in an int, so subtracting in int would overflow.
  flat.minimumCode = std::numeric_limits<int>::min();
  flat.maximumCode = std::numeric_limits<int>::max();
  EXPECT_NEAR(flat.fraction(0), 0.5, 1e-9);  // no overflow in the span
}

TEST(ScopeAxis, Ire) {
  const ScopeAxis video8 = ScopeAxis::forSignal(T::gamma24, SignalRange::video, 8, false);
  // (8 - 16) / 219 × 100 = -3.65. Codes outside black and white are legal input and are not
  // clamped.
  EXPECT_NEAR(*video8.ire(8), -3.65, 0.005);  // below black is negative
  EXPECT_EQ(video8.ire(16), 0);
  EXPECT_EQ(video8.ire(235), 100);
  EXPECT_EQ(ScopeAxis::forSignal(std::nullopt, SignalRange::video, 8, false).ire(100), std::nullopt);

  ScopeAxis degenerate = video8;
  // White equal to black leaves no span to divide by, so there is no IRE value rather than an
  // infinite one.
  degenerate.whiteCode = 16;
  EXPECT_EQ(degenerate.ire(20), std::nullopt);
}

TEST(ScopeAxis, CodeForIre) {
  const ScopeAxis video8 = ScopeAxis::forSignal(T::gamma24, SignalRange::video, 8, false);
  EXPECT_EQ(video8.codeForIRE(50), 126);  // 125.5, half away from zero
  EXPECT_EQ(video8.codeForIRE(0), 16);
  // 16 - 21.9 = -5.9 rounds to -6. The result may lie below the axis minimum, so a caller that
  // uses it as an index has to check it.
  EXPECT_EQ(video8.codeForIRE(-10), -6);  // -5.9
  EXPECT_EQ(video8.codeForIRE(std::nan("")), std::nullopt);
  // Converting a double beyond the int range is undefined behaviour in C++, so the result has to
  // saturate before the cast.
  EXPECT_EQ(video8.codeForIRE(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(video8.codeForIRE(-1e300), std::numeric_limits<int>::min());
  EXPECT_EQ(ScopeAxis::forSignal(std::nullopt, std::nullopt, 8, false).codeForIRE(50), std::nullopt);
}

TEST(ScopeAxis, CodeForNits) {
  const ScopeAxis pq = ScopeAxis::forSignal(T::pq, SignalRange::video, 10, false);
  // PQ encodes 100 nits as about 0.508 of the signal, and 64 + 0.508 × 876 is about 509.
  EXPECT_EQ(pq.codeForNits(100), 509);
  EXPECT_EQ(pq.codeForNits(20000), 940);  // beyond the PQ peak: white
  EXPECT_EQ(pq.codeForNits(0), 64);
  EXPECT_EQ(pq.codeForNits(-5), 64);
  EXPECT_EQ(pq.codeForNits(std::nan("")), 64);
  // Absolute nits exist only on the PQ axis; HLG and gamma axes have black and white codes as
  // well, but still give no result.
  EXPECT_EQ(ScopeAxis::forSignal(T::hlg, SignalRange::video, 10, false).codeForNits(100), std::nullopt);
  EXPECT_EQ(ScopeAxis::forSignal(T::gamma24, SignalRange::video, 10, false).codeForNits(100), std::nullopt);
}

TEST(ScopeAxis, EqualityComparesEveryField) {
  const ScopeAxis a = ScopeAxis::forSignal(T::gamma24, SignalRange::video, 8, false);
  ScopeAxis b = a;
  EXPECT_EQ(a, b);
  b.marks[2].label = "50 %";
  EXPECT_NE(a, b);
  // Each change starts from a fresh copy, so an earlier difference cannot hide a field that the
  // comparison leaves out.
  b = a;
  b.whiteCode.reset();
  EXPECT_NE(a, b);
  b = a;
  b.usesIRE = false;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel::color
