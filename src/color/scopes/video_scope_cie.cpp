/*
 * Turns colour-matching rows into chromaticities and turns any chromaticity into a paintable
 * colour. The matrix comes from the BT.709 corners and the white point through rgbToXYZ, and is
 * then inverted here. Each displayColor call reads that cached matrix, cuts and scales the
 * channels, and encodes them last, so the scaling happens in linear light.
 */
#include "color/scopes/video_scope_cie.hpp"

#include <algorithm>
#include <cmath>

#include "color/scopes/video_scope_kind.hpp"
#include "color/scopes/video_scope_math.hpp"

namespace qel::color::VideoScopeCIE {
namespace {

std::array<Sample, kSpectralSampleCount> buildLocus() {
  std::array<Sample, kSpectralSampleCount> locus{};
  const auto table = colorMatchingTable();
  for (std::size_t k = 0; k < locus.size(); ++k) {
    const auto [x, y, z] = table[k];
    // Dividing by the sum removes brightness and leaves chromaticity; z is not stored because it
    // equals 1 - x - y.
    const double sum = x + y + z;
    locus[k] = Sample{.nm = 380 + static_cast<int>(k), .xy = {x / sum, y / sum}};
  }
  return locus;
}

// Adjugate over determinant; the BT.709 matrix is far from singular.
ScopeMatrix3 inverted(const ScopeMatrix3& m) {
  const double d = VideoScopeMath::determinant(m);
  ScopeMatrix3 r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
  return r;
}

double srgbEncoded(double linear) {
  if (linear <= 0.0031308) return 12.92 * linear;
  return 1.055 * std::pow(linear, 0.4166666666666667) - 0.055;
}

}  // namespace

std::span<const Sample, kSpectralSampleCount> spectralLocus() {
  static const std::array<Sample, kSpectralSampleCount> locus = buildLocus();
  return locus;
}

const ScopeMatrix3& xyzToRGB() {
  static const ScopeMatrix3 matrix =
      inverted(VideoScopeMath::rgbToXYZ(trianglePoints(VideoScopeGamut::rec709), whitePoint.x, whitePoint.y));
  return matrix;
}

std::array<double, 3> displayColor(double x, double y) {
  const ScopeMatrix3& m = xyzToRGB();
  // Taking X + Y + Z as 1 is enough, since the later division by the largest channel cancels any
  // common scale. The white point gives three channels near 0.329, which scale to 1 and encode to
  // 1.
  const std::array<double, 3> v{x, y, 1.0 - x - y};
  std::array<double, 3> rgb{};
  for (std::size_t row = 0; row < 3; ++row) {
    const double c = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
    rgb[row] = c > 0 ? c : 0.0;  // negative (and NaN) channels are cut before the scaling
  }
  const double largest = std::max({rgb[0], rgb[1], rgb[2]});
  // Without this exit, an all-zero or infinite triple would be divided by itself and yield NaN.
  if (!(largest > 0) || !std::isfinite(largest)) return {0, 0, 0};
  for (double& c : rgb) c = srgbEncoded(c / largest);
  return rgb;
}

}  // namespace qel::color::VideoScopeCIE
