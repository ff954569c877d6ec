// How the programme's sources hand out their media: in real time against
// the monotonic clock, as a camera or a microphone would, or as fast as the
// caller asks (for tests and for encoding ahead, nothing ever waits).
//
// Thread note: plain values.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/runtime/clocks.hpp"

namespace qel::publish {

enum class ProgrammePacing : std::uint8_t { realTime, fast };

// Whole microseconds from `origin` to `now`; 0 before the origin.
inline std::uint64_t programmeElapsedMicroseconds(platform::MonotonicClock::time_point origin,
                                                  platform::MonotonicClock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

}  // namespace qel::publish
