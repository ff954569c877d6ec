// Position arithmetic shared by the output timelines: 64-bit frame positions
// whose sums are checked (an overflow gives none, never wraps).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace qel::audio::timeline_arithmetic {

inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

inline std::optional<std::int64_t> checkedSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
  return difference;
}

// rate × milliseconds ÷ 1000 in frames, halves away from zero; none when it
// does not fit 64 bits (or is not a number).
inline std::optional<std::int64_t> delayFrames(std::int64_t sampleRate, double delayMilliseconds) {
  const double frames = std::round(static_cast<double>(sampleRate) * delayMilliseconds / 1000.0);
  if (!(frames >= -9223372036854775808.0 && frames < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

}  // namespace qel::audio::timeline_arithmetic
