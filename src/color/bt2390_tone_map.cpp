/*
 * Maps HDR luminance down to a 100-nit range with the BT.2390 curve, working on PQ signal values
 * relative to the source peak. Luminance is PQ-encoded, compressed above a knee and decoded back
 * to nits. The source peak comes from a luminance code or a default, and the shader source is
 * loaded separately.
 */
#include "color/bt2390_tone_map.hpp"

#include <algorithm>
#include <cmath>

#include "platform/gpu/shader_library.hpp"

namespace qel::color::BT2390ToneMap {

namespace {

// SMPTE ST 2084 constants and the derived values written as literals.
constexpr double kM1 = 0.1593017578125;
constexpr double kM2 = 78.84375;
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;
constexpr double kInverseM1 = 6.277394636015326;
constexpr double kInverseM2 = 0.012683313515655966;
constexpr double kPQOf100Nits = 0.508078421517399;
constexpr double kPQPeakNits = 10000.0;

}  // namespace

// The top of the scale maps to 1: at 10000 nits v is 1, and both halves of the fraction are
// 19.6875.
double pq(double nits) {
  const double v = std::pow(std::max(nits, 0.0) / kPQPeakNits, kM1);
  return std::pow((kC1 + kC2 * v) / (1.0 + kC3 * v), kM2);
}

double pqInverse(double signal) {
  const double e = std::clamp(signal, 0.0, 1.0);
  const double v = std::pow(e, kInverseM2);
  // The first max keeps signals near 0 from giving pow a negative base; the second keeps the
  // divisor positive.
  return kPQPeakNits * std::pow(std::max(v - kC1, 0.0) / std::max(kC2 - kC3 * v, 1e-12), kInverseM1);
}

double toneMap(double luminanceNits, double sourcePeakNits) {
  const double peakPQ = pq(std::max(sourcePeakNits, 0.0));
  const double maxLum = kPQOf100Nits / peakPQ;
  // For a 1000-nit peak, maxLum is about 0.676 and the knee about 0.514.
  const double knee = 1.5 * maxLum - 0.5;

  const double luminance = std::min(std::max(luminanceNits, 0.0), sourcePeakNits);
  // Also catches NaN, which would otherwise run through as NaN.
  if (!(luminance > 0.0)) return 0.0;

  double e = pq(luminance) / peakPQ;
  // A peak below 100 nits puts the knee above 1, so the luminance passes through uncompressed.
  if (knee < 1.0 && e > knee) {
    const double t = (e - knee) / (1.0 - knee);
    const double t2 = t * t;
    const double t3 = t2 * t;
    // Hermite spline: t = 0 gives the knee with slope 1, so the join is smooth, and t = 1 gives
    // maxLum, which decodes to 100 nits.
    e = (2.0 * t3 - 3.0 * t2 + 1.0) * knee + (t3 - 2.0 * t2 + t) * (1.0 - knee) + (3.0 * t2 - 2.0 * t3) * maxLum;
  }
  return pqInverse(e * peakPQ);
}

float sourcePeakNits(std::optional<std::uint32_t> maxLuminanceCode) {
  // The code counts 0.0001 nits, so the accepted range is 100 to 10000 nits; 10,000,000 gives
  // 1000.
  if (maxLuminanceCode && *maxLuminanceCode >= 1'000'000u && *maxLuminanceCode <= 100'000'000u) {
    return static_cast<float>(*maxLuminanceCode) / 10000.0f;
  }
  return defaultSourcePeakNits;
}

std::expected<platform::gpu::GlslSource, platform::gpu::GpuError> shaderSource() {
  const auto library = platform::gpu::ShaderLibrary::locate();
  if (!library) return std::unexpected(library.error());
  return library->load(shaderPath);
}

}  // namespace qel::color::BT2390ToneMap
