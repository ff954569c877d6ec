/*
 * Checks how a colour description (depth, range, matrix, transfer and primaries) becomes the
 * signal the scopes measure with. The tests build signals through one helper and change only the
 * property they examine, then compare the stored weights, transfer curve, triangle and white
 * point. They also cover the code levels derived from the depth, exact equality between signals,
 * and the search for a named gamut, which allows small deviations.
 */
#include "color/scopes/video_scope_signal.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "color/scopes/video_scope_kind.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {
namespace {

using Transfer = VideoScopeSignal::Transfer;

// Defaults describe an ordinary 10-bit BT.709 video signal. The parameters are ordered by how
// often tests vary them, not in the order fromColorModel takes them.
VideoScopeSignal signalOf(ColorPrimaries primaries, MatrixCoefficients matrix = MatrixCoefficients::bt709,
                          TransferFunction transfer = TransferFunction::gamma24, int depth = 10,
                          core::SignalRange range = core::SignalRange::video) {
  return VideoScopeSignal::fromColorModel(depth, range, matrix, transfer, primaries);
}

TEST(VideoScopeSignal, MatrixWeights) {
  struct Case {
    MatrixCoefficients matrix;
    double kr;
    double kb;
  };
  // Only the red and blue weights are stored; green is what remains to 1, for BT.601 1 - 0.299 -
  // 0.114 = 0.587.
  const Case cases[] = {
      {MatrixCoefficients::bt709, 0.2126, 0.0722},
      {MatrixCoefficients::bt2020nc, 0.2627, 0.0593},
      {MatrixCoefficients::bt2020c, 0.2627, 0.0593},  // same weights as non-constant
      {MatrixCoefficients::bt601, 0.299, 0.114},
  };
  for (const Case& c : cases) {
    const VideoScopeSignal s = signalOf(ColorPrimaries::rec709, c.matrix);
    EXPECT_EQ(s.kr, c.kr) << platform::toWire(c.matrix);
    EXPECT_EQ(s.kb, c.kb) << platform::toWire(c.matrix);
  }
}

TEST(VideoScopeSignal, TransferMapping) {
  struct Case {
    TransferFunction transfer;
    Transfer expected;
  };
  // sRGB is treated as a plain 2.4 power, so it yields the same transfer as gamma24.
  const Case cases[] = {
      {TransferFunction::srgb, Transfer::gamma(2.4)},    {TransferFunction::gamma24, Transfer::gamma(2.4)},
      {TransferFunction::gamma26, Transfer::gamma(2.6)}, {TransferFunction::pq, Transfer::pq()},
      {TransferFunction::hlg, Transfer::hlg()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signalOf(ColorPrimaries::rec709, MatrixCoefficients::bt709, c.transfer).transfer, c.expected)
        << platform::toWire(c.transfer);
  }
}

TEST(VideoScopeSignal, PrimariesAndWhite) {
  struct Case {
    ColorPrimaries primaries;
    ScopeTriangle triangle;
    ScopePoint white;
  };
  // Corners are listed red, green, blue. Display P3 and DCI P3 share one triangle and differ only
  // in white.
  const Case cases[] = {
      {ColorPrimaries::rec709, {{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}}, {0.3127, 0.329}},
      {ColorPrimaries::rec2020, {{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}}, {0.3127, 0.329}},
      {ColorPrimaries::displayP3, {{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}}, {0.3127, 0.329}},
      {ColorPrimaries::dciP3, {{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}}, {0.314, 0.351}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::toWire(c.primaries));
    const VideoScopeSignal s = signalOf(c.primaries);
    EXPECT_EQ(s.primaries, c.triangle);
    EXPECT_EQ(s.white, c.white);
    // The static lookup must agree with the white stored in the signal.
    EXPECT_EQ(VideoScopeSignal::whitePoint(c.primaries), c.white);
  }
}

TEST(VideoScopeSignal, DepthAndRangeStoredAndCodesByDepth) {
  struct Case {
    int depth;
    int maximum;
    int black;
    int white;
  };
  // There are just two sets of levels: depths below 10 use the 8-bit one, all others the 10-bit
  // one. A 12-bit signal therefore reports 1023 and not 4095, while depth itself keeps the 12.
  const Case cases[] = {{8, 255, 16, 235}, {9, 255, 16, 235}, {10, 1023, 64, 940}, {12, 1023, 64, 940}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const VideoScopeSignal s = signalOf(ColorPrimaries::rec709, MatrixCoefficients::bt709, TransferFunction::gamma24,
                                        c.depth, core::SignalRange::full);
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_TRUE(s.fullRange);
    EXPECT_EQ(s.maximumCode(), c.maximum);
    // Black and white stay at the video levels even though this signal is full range; they depend
    // on the depth alone.
    EXPECT_EQ(s.blackCode(), c.black);
    EXPECT_EQ(s.whiteCode(), c.white);
  }
  EXPECT_FALSE(signalOf(ColorPrimaries::rec709).fullRange);
}

TEST(VideoScopeSignal, TransferEquality) {
  EXPECT_EQ(Transfer::gamma(2.4), Transfer::gamma(2.4));
  EXPECT_NE(Transfer::gamma(2.4), Transfer::gamma(2.6));
  EXPECT_NE(Transfer::gamma(2.4), Transfer::pq());
  EXPECT_NE(Transfer::pq(), Transfer::hlg());
  // A stray exponent on PQ plays no part.
  EXPECT_EQ((Transfer{Transfer::Kind::pq, 3.0}), Transfer::pq());
}

TEST(VideoScopeSignal, EqualityComparesEveryField) {
  const VideoScopeSignal a = signalOf(ColorPrimaries::rec2020, MatrixCoefficients::bt2020nc, TransferFunction::pq);
  VideoScopeSignal b = a;
  EXPECT_EQ(a, b);
  // Equality has no tolerance, unlike gamut(): a shift of 1e-9 is enough. b is reset from a before
  // each further change, so one field differs at a time.
  b.primaries[2].y += 1e-9;
  EXPECT_NE(a, b);
  b = a;
  b.white = {0.314, 0.351};
  EXPECT_NE(a, b);
  b = a;
  b.depth = 12;
  EXPECT_NE(a, b);
}

TEST(VideoScopeSignal, GamutOfPrimaries) {
  EXPECT_EQ(signalOf(ColorPrimaries::rec709).gamut(), VideoScopeGamut::rec709);
  EXPECT_EQ(signalOf(ColorPrimaries::rec2020).gamut(), VideoScopeGamut::rec2020);
  EXPECT_EQ(signalOf(ColorPrimaries::displayP3).gamut(), VideoScopeGamut::p3);
  // The white point plays no part: DCI white still names the P3 triangle.
  EXPECT_EQ(signalOf(ColorPrimaries::dciP3).gamut(), VideoScopeGamut::p3);
}

TEST(VideoScopeSignal, GamutToleranceIsBelowTwoThousandths) {
  struct Case {
    int primary;
    bool alongX;
    double offset;
    bool matches;
  };
  // The limit applies to each coordinate separately and in both directions. Red x at 0.64 + 0.0019
  // still names Rec. 709; a shift of 0.002 no longer does.
  const Case cases[] = {
      {0, true, 0.0019, true}, {0, true, -0.0019, true},  {1, false, 0.0019, true}, {2, false, -0.0019, true},
      {0, true, 0.002, false}, {1, false, -0.002, false}, {2, true, 0.002, false},  {0, false, 0.0021, false},
  };
  for (const Case& c : cases) {
    VideoScopeSignal s = signalOf(ColorPrimaries::rec709);
    (c.alongX ? s.primaries[c.primary].x : s.primaries[c.primary].y) += c.offset;
    EXPECT_EQ(s.gamut(), c.matches ? std::optional(VideoScopeGamut::rec709) : std::nullopt)
        << "primary " << c.primary << (c.alongX ? " x " : " y ") << c.offset;
  }

  VideoScopeSignal smpteC = signalOf(ColorPrimaries::rec709);
  // Each corner is 0.01 away from Rec. 709 in at least one coordinate, five times the limit, so no
  // gamut is named.
  smpteC.primaries = {{{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}}};
  EXPECT_EQ(smpteC.gamut(), std::nullopt);
}

}  // namespace
}  // namespace qel::color
