/*
 * Checks the colour data behind the CIE chromaticity plot, from the stored table to the colours
 * painted. Each 1 nm row of the colour matching table becomes an xy point on the spectral locus by
 * dividing by the row's sum, and displayColor turns an xy point into an encoded RGB triple through
 * the inverse of the BT.709 matrix. The guide triangles and the white point feed the same matrix,
 * so a wrong primary shows up in several tests. Exact comparisons guard stored constants, and
 * tolerances guard computed values.
 */
#include "color/scopes/video_scope_cie.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "color/scopes/video_scope_geometry.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "color/scopes/video_scope_math.hpp"

namespace qel::color {
namespace {

namespace CIE = VideoScopeCIE;

TEST(VideoScopeCIE, ColorMatchingTableAnchors) {
  const auto table = CIE::colorMatchingTable();
  // One row per nanometre from 380 to 700 inclusive makes 321, and a row's index is its wavelength
  // minus 380. The check is fatal because the lines below index up to 320.
  ASSERT_EQ(table.size(), 321u);
  EXPECT_EQ(table[0], (std::array{0.001368, 0.000039, 0.006450001}));      // 380 nm
  EXPECT_EQ(table[555 - 380], (std::array{0.5120501, 1.0, 0.005749999}));  // 555 nm
  EXPECT_EQ(table[320], (std::array{0.01135916, 0.004102, 0.0}));          // 700 nm
  EXPECT_EQ(table[600 - 380], (std::array{1.0622, 0.631, 0.0008}));        // 600 nm
  EXPECT_EQ(table[450 - 380], (std::array{0.3362, 0.038, 1.77211}));       // 450 nm
}

TEST(VideoScopeCIE, ColorMatchingTableIsSmooth) {
  // The functions are smooth at 1 nm steps: no row strays from the mean of
  // its neighbours by more than 0.3 % of the function's peak (the table's
  // own worst is under 0.2 %). A mistyped digit shows up here.
  const auto table = CIE::colorMatchingTable();
  for (std::size_t c = 0; c < 3; ++c) {
    double peak = 0;
    for (const auto& row : table) peak = std::max(peak, row[c]);
    // The first and last rows are skipped because they lack a neighbour on one side; the anchors
    // above pin them exactly.
    for (std::size_t k = 1; k + 1 < table.size(); ++k) {
      const double mean = (table[k - 1][c] + table[k + 1][c]) / 2;
      EXPECT_LT(std::fabs(table[k][c] - mean), 0.003 * peak) << "row " << 380 + k << " column " << c;
      EXPECT_GE(table[k][c], 0);
    }
  }
}

TEST(VideoScopeCIE, SpectralLocus) {
  const auto locus = CIE::spectralLocus();
  ASSERT_EQ(locus.size(), 321u);
  EXPECT_EQ(locus.front().nm, 380);
  EXPECT_EQ(locus.back().nm, 700);
  for (std::size_t k = 0; k < locus.size(); ++k) {
    EXPECT_EQ(locus[k].nm, 380 + static_cast<int>(k));
    // Every pure wavelength falls inside the plot's window.
    EXPECT_TRUE(locus[k].xy.x > 0 && locus[k].xy.x < VideoScopeGeometry::cieXRange.upperBound) << locus[k].nm;
    EXPECT_TRUE(locus[k].xy.y > 0 && locus[k].xy.y < VideoScopeGeometry::cieYRange.upperBound) << locus[k].nm;
  }
  // The 555 nm row sums to 0.5120501 + 1.0 + 0.005749999 = 1.5178001, so x is 0.5120501 /
  // 1.5178001, about 0.3374, and y is about 0.6588.
  const CIE::Sample& green = locus[555 - 380];
  EXPECT_NEAR(green.xy.x, 0.3374, 0.00005);
  EXPECT_NEAR(green.xy.y, 0.6588, 0.00005);
  EXPECT_NEAR(locus.front().xy.x, 0.1741, 0.00005);
  EXPECT_NEAR(locus.front().xy.y, 0.0050, 0.00005);
  EXPECT_NEAR(locus.back().xy.x, 0.7347, 0.00005);
  EXPECT_NEAR(locus.back().xy.y, 0.2653, 0.00005);
  // One shared instance.
  EXPECT_EQ(CIE::spectralLocus().data(), locus.data());
}

TEST(VideoScopeCIE, WhitePointAndGuideTriangles) {
  EXPECT_EQ(CIE::whitePoint, (ScopePoint{0.3127, 0.329}));
  // Vertices run red, green, blue. The order matters because rgbToXYZ takes its columns from it.
  EXPECT_EQ(trianglePoints(VideoScopeGamut::rec709), (ScopeTriangle{{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}}));
  EXPECT_EQ(trianglePoints(VideoScopeGamut::p3), (ScopeTriangle{{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}}));
  EXPECT_EQ(trianglePoints(VideoScopeGamut::rec2020),
            (ScopeTriangle{{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}}));
  EXPECT_EQ(trianglePoints(VideoScopeGamut::p3)[2], trianglePoints(VideoScopeGamut::rec709)[2]);
}

TEST(VideoScopeCIE, XyzToRgbInvertsTheBt709Matrix) {
  const ScopeMatrix3 forward = VideoScopeMath::rgbToXYZ(trianglePoints(VideoScopeGamut::rec709), 0.3127, 0.329);
  const ScopeMatrix3& inverse = CIE::xyzToRGB();
  // Multiplies the inverse by the forward matrix and expects the identity, which also catches a
  // transposed result.
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0;
      for (std::size_t k = 0; k < 3; ++k) sum += inverse[r][k] * forward[k][c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << r << "," << c;
    }
  }
  EXPECT_NEAR(inverse[0][0], 3.2406, 0.0005);  // the familiar sRGB coefficients
  EXPECT_NEAR(inverse[1][1], 1.8758, 0.0005);
  EXPECT_NEAR(inverse[2][2], 1.0570, 0.0005);
}

TEST(VideoScopeCIE, DisplayColor) {
  struct Case {
    const char* name;
    double x, y;
    std::array<double, 3> rgb;
  };
  // The brightest channel is scaled to 1, so only the hue and saturation of the point survive, not
  // its luminance. BT.2020 green lies outside the BT.709 triangle, where red and blue come out
  // negative and are cut to 0. Coordinates that are not finite give black, so no NaN reaches the
  // picture.
  const Case cases[] = {
      {"D65 white", 0.3127, 0.329, {1, 1, 1}},
      {"BT.709 red", 0.64, 0.33, {1, 0, 0}},
      {"BT.709 green", 0.30, 0.60, {0, 1, 0}},
      {"BT.709 blue", 0.15, 0.06, {0, 0, 1}},
      {"BT.2020 green, negative channels cut first", 0.17, 0.797, {0, 1, 0}},
      {"not a number", NAN, 0.3, {0, 0, 0}},
      {"infinite", std::numeric_limits<double>::infinity(), 0.3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto rgb = CIE::displayColor(c.x, c.y);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.rgb[i], 1e-6) << c.name << " channel " << i;
  }
}

TEST(VideoScopeCIE, DisplayColorBrightestChannelIsOneAndEncoded) {
  for (const auto& sample : CIE::spectralLocus()) {
    const auto rgb = CIE::displayColor(sample.xy.x, sample.xy.y);
    EXPECT_NEAR(std::max({rgb[0], rgb[1], rgb[2]}), 1.0, 1e-12) << sample.nm;
    for (const double c : rgb) EXPECT_TRUE(c >= 0 && c <= 1.0 + 1e-12) << sample.nm;
  }
  // A half-bright linear channel is sRGB-encoded: 1.055 × 0.5^(1/2.4) - 0.055.
  const ScopeMatrix3 forward = VideoScopeMath::rgbToXYZ(trianglePoints(VideoScopeGamut::rec709), 0.3127, 0.329);
  // Linear RGB (1, 0.5, 0) as a chromaticity.
  const double X = forward[0][0] + 0.5 * forward[0][1];
  const double Y = forward[1][0] + 0.5 * forward[1][1];
  const double Z = forward[2][0] + 0.5 * forward[2][1];
  // Dividing by the sum discards the overall scale, but red is already the brightest channel at 1,
  // so normalising restores the original ratios. Green then encodes to about 0.735.
  const auto rgb = CIE::displayColor(X / (X + Y + Z), Y / (X + Y + Z));
  EXPECT_NEAR(rgb[0], 1, 1e-9);
  EXPECT_NEAR(rgb[1], 1.055 * std::pow(0.5, 1 / 2.4) - 0.055, 1e-9);
  EXPECT_NEAR(rgb[2], 0, 1e-6);
}

}  // namespace
}  // namespace qel::color
