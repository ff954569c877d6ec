#include "core/captured_video_frame.hpp"

#include <cmath>

namespace qel::core {

std::uint64_t CapturedVideoFrame::timestampUs() const {
  // 2^64 microseconds in seconds: anything from here on cannot be represented.
  constexpr double kLimitSeconds = 18446744073709.55;
  constexpr double kTwoTo64 = 18446744073709551616.0;

  const double seconds = timestamp.seconds();
  if (!std::isfinite(seconds) || !(seconds > 0) || !(seconds < kLimitSeconds)) return 0;
  const double micros = std::trunc(seconds * 1'000'000.0);
  // Below the limit the product stays under 2^64, but the conversion must
  // never be out of range whatever the rounding does.
  if (!(micros < kTwoTo64)) return 0;
  return static_cast<std::uint64_t>(micros);
}

}  // namespace qel::core
