/*
 * Compresses luminance by turning it into a PQ signal relative to the source peak, bending the
 * part above a knee with a spline, and turning the result back into nits; separate helpers read
 * the peak from metadata and load the shader text.
 */
#include "color/gpu/bt2390_tone_map.hpp"

#include <algorithm>

#include "color/pq_curve.hpp"
#include "platform/gpu/shader_library.hpp"

namespace qel::color::BT2390ToneMap {

namespace {

// The PQ signal of the display's 100 cd/m² (SDR white), as a literal.
constexpr double kPQOf100Nits = 0.508078421517399;

}  // namespace

double pq(double nits) { return detail::pqSignal(std::max(nits, 0.0)); }

double pqInverse(double signal) { return detail::pqLight(std::clamp(signal, 0.0, 1.0)); }

double toneMap(double luminanceNits, double sourcePeakNits) {
  const double peakPQ = pq(std::max(sourcePeakNits, 0.0));
  const double maxLum = kPQOf100Nits / peakPQ;
  // For a 1000-nit source, pq gives about 0.752, so maxLum is about 0.676 and the knee about
  // 0.514. At a 100-nit peak both come to about 1.
  const double knee = 1.5 * maxLum - 0.5;

  const double luminance = std::min(std::max(luminanceNits, 0.0), sourcePeakNits);
  // Also catches NaN, which would otherwise run through as NaN.
  if (!(luminance > 0.0)) return 0.0;

  double e = pq(luminance) / peakPQ;
  if (knee < 1.0 && e > knee) {
    const double t = (e - knee) / (1.0 - knee);
    const double t2 = t * t;
    const double t3 = t2 * t;
    // At t = 0 this gives knee with slope 1, joining the unbent part smoothly; at t = 1, the
    // source peak, it gives maxLum with slope 0.
    e = (2.0 * t3 - 3.0 * t2 + 1.0) * knee + (t3 - 2.0 * t2 + t) * (1.0 - knee) + (3.0 * t2 - 2.0 * t3) * maxLum;
  }
  return pqInverse(e * peakPQ);
}

float sourcePeakNits(std::optional<std::uint32_t> maxLuminanceCode) {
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
