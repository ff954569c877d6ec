// SMPTE ST 2084 (PQ) in double precision, shared by the tone mapping and the
// scope mathematics. Internal to the colour module.
//
// Only the curve itself lives here; what happens at and beyond its ends
// (negative light, light above 10000 cd/m², signals outside 0...1, NaN) is
// each caller's own rule, so callers clamp before calling.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <algorithm>
#include <cmath>

namespace qel::color::detail {

inline constexpr double kPQM1 = 0.1593017578125;
inline constexpr double kPQM2 = 78.84375;
inline constexpr double kPQC1 = 0.8359375;
inline constexpr double kPQC2 = 18.8515625;
inline constexpr double kPQC3 = 18.6875;
inline constexpr double kPQInverseM1 = 6.277394636015326;     // 1 / m1
inline constexpr double kPQInverseM2 = 0.012683313515655966;  // 1 / m2
inline constexpr double kPQPeakNits = 10000.0;                // signal 1

// The signal of a light level in cd/m²; `nits` not negative.
inline double pqSignal(double nits) {
  const double v = std::pow(nits / kPQPeakNits, kPQM1);
  return std::pow((kPQC1 + kPQC2 * v) / (1.0 + kPQC3 * v), kPQM2);
}

// The light in cd/m² of a signal in 0...1. The floor on the denominator only
// keeps the division finite; for a signal in 0...1 the denominator is at
// least c2 - c3 (about 0.164), so it never binds.
inline double pqLight(double signal) {
  const double v = std::pow(signal, kPQInverseM2);
  return kPQPeakNits * std::pow(std::max(v - kPQC1, 0.0) / std::max(kPQC2 - kPQC3 * v, 1e-12), kPQInverseM1);
}

}  // namespace qel::color::detail
