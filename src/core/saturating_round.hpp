// Rounding a computed double to a whole count without undefined behaviour.
//
// Bitrates, byte budgets and frame counts are computed in double precision
// from targets, gains and frame rates a caller may push far beyond any real
// stream. Converting such a result straight to int64 is undefined once it
// leaves the int64 range, so every such conversion goes through here: halves
// round away from zero (std::round), values beyond the range saturate at its
// ends, and NaN (which a caller should never produce) gives 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qel::core {

inline std::int64_t roundedToInt64Saturating(double value) {
  // 2^63 is exactly representable; every double below it and at or above
  // -2^63 converts to int64 without overflow.
  constexpr double twoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= twoTo63) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -twoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace qel::core
