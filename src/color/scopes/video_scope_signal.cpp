/*
 * Translates the colour model's enumerations into the plain numbers the scopes measure with, and
 * back again. fromColorModel gathers luma weights, transfer and triangle from one lookup each,
 * plus the white point; gamut works the other way, comparing the stored triangle with the guide
 * triangles. The lookups cannot fail: a value outside the listed cases falls through to BT.709
 * weights, a 2.4 power or the Rec.709 triangle.
 */
#include "color/scopes/video_scope_signal.hpp"

#include <cmath>
#include <cstddef>

namespace qel::color {
namespace {

struct LumaWeights {
  double kr;
  double kb;
};

// Green has no field because the three weights sum to one: for BT.2020 it is 1 - 0.2627 - 0.0593 =
// 0.678.
LumaWeights lumaWeights(MatrixCoefficients matrix) {
  switch (matrix) {
    case MatrixCoefficients::bt709: return {0.2126, 0.0722};
    // The constant-luminance variant shares the non-constant weights: the
    // scopes plot Y'CbCr as coded, not the constant-luminance decode.
    case MatrixCoefficients::bt2020nc:
    case MatrixCoefficients::bt2020c: return {0.2627, 0.0593};
    case MatrixCoefficients::bt601: return {0.299, 0.114};
  }
  return {0.2126, 0.0722};
}

VideoScopeSignal::Transfer scopeTransfer(TransferFunction transfer) {
  using T = VideoScopeSignal::Transfer;
  switch (transfer) {
    // The sRGB curve is close enough to a 2.4 power for level placement.
    case TransferFunction::srgb:
    case TransferFunction::gamma24: return T::gamma(2.4);
    case TransferFunction::gamma26: return T::gamma(2.6);
    case TransferFunction::pq: return T::pq();
    case TransferFunction::hlg: return T::hlg();
  }
  return T::gamma(2.4);
}

ScopeTriangle scopePrimaries(ColorPrimaries primaries) {
  switch (primaries) {
    case ColorPrimaries::rec709: return trianglePoints(VideoScopeGamut::rec709);
    case ColorPrimaries::rec2020: return trianglePoints(VideoScopeGamut::rec2020);
    // Both P3 variants share one triangle and differ only in white, so gamut cannot tell them
    // apart and reports p3 for either.
    case ColorPrimaries::displayP3:
    case ColorPrimaries::dciP3: return trianglePoints(VideoScopeGamut::p3);
  }
  return trianglePoints(VideoScopeGamut::rec709);
}

bool matches(const ScopeTriangle& a, const ScopeTriangle& b) {
  constexpr double tolerance = 0.002;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Negated so that a NaN coordinate, for which the comparison is false, counts as a mismatch.
    if (!(std::fabs(a[i].x - b[i].x) < tolerance && std::fabs(a[i].y - b[i].y) < tolerance)) return false;
  }
  return true;
}

}  // namespace

VideoScopeSignal VideoScopeSignal::fromColorModel(int depth, core::SignalRange range, MatrixCoefficients matrix,
                                                  TransferFunction transfer, ColorPrimaries primaries) {
  const LumaWeights weights = lumaWeights(matrix);
  return VideoScopeSignal{
      .depth = depth,
      .fullRange = range == core::SignalRange::full,
      .kr = weights.kr,
      .kb = weights.kb,
      .transfer = scopeTransfer(transfer),
      .primaries = scopePrimaries(primaries),
      .white = whitePoint(primaries),
  };
}

ScopePoint VideoScopeSignal::whitePoint(ColorPrimaries primaries) {
  if (primaries == ColorPrimaries::dciP3) return {0.314, 0.351};
  return {0.3127, 0.329};
}

std::optional<VideoScopeGamut> VideoScopeSignal::gamut() const {
  for (const VideoScopeGamut candidate : platform::allWireCases<VideoScopeGamut>()) {
    if (matches(primaries, trianglePoints(candidate))) return candidate;
  }
  return std::nullopt;
}

}  // namespace qel::color
