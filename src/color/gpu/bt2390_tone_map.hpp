// The BT.2390 EETF for one fixed target: HDR luminance from a source whose
// peak is known, compressed for a 100 cd/m² display whose 100 cd/m² is SDR
// white, with zero black on both sides (so the standard's black lift drops
// out). The roll-off is a Hermite spline in the PQ (SMPTE ST 2084) domain,
// starting at the knee 1.5·maxLum − 0.5 of the peak-relative signal.
//
// Two forms with the same steps: the GLSL functions in
// resources/shaders/bt2390_tone_map.glsl (qelBT2390PQ, qelBT2390PQInverse,
// qelBT2390ToneMap, all in float), which colour kernels include; and this
// double-precision CPU reference, which tests hold the GLSL against.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::color::BT2390ToneMap {

inline constexpr double sdrWhiteNits = 100.0;
inline constexpr float defaultSourcePeakNits = 1000.0f;

struct PeakRange {
  float lowerBound;
  float upperBound;
  constexpr bool contains(float value) const { return value >= lowerBound && value <= upperBound; }
};
// Source peaks the HDR metadata may name (100 to 10000 cd/m²).
inline constexpr PeakRange sourcePeakRange{100.0f, 10000.0f};

// The mapped luminance in cd/m², 0 to 100. A luminance at or below 0 (or
// NaN) gives 0; one above the source peak gives 100. A source peak of
// 100 cd/m² or less leaves [0, peak] unchanged (up to rounding).
double toneMap(double luminanceNits, double sourcePeakNits);

// The source peak for a mastering peak code in 0.0001 cd/m² (as
// HDRMetadata::maxLuminanceCode gives it): code / 10000 when the code lies
// within 1000000 to 100000000, else defaultSourcePeakNits.
float sourcePeakNits(std::optional<std::uint32_t> maxLuminanceCode);

// SMPTE ST 2084 in double precision, as the EETF uses it: nits to signal and
// signal (clamped to [0, 1]) to nits.
double pq(double nits);
double pqInverse(double signal);

// The shader file, relative to resources/shaders; kernels write
// `#include "bt2390_tone_map.glsl"`.
inline constexpr std::string_view shaderPath = "bt2390_tone_map.glsl";

// The GLSL text, read from the shader library. Errors: those of
// ShaderLibrary::locate and ShaderLibrary::load.
std::expected<platform::gpu::GlslSource, platform::gpu::GpuError> shaderSource();

}  // namespace qel::color::BT2390ToneMap
