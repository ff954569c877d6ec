#include "platform/runtime/clocks.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace qel::platform {
namespace {

Duration readClock(clockid_t id) noexcept {
  timespec ts{};
  // Only fails for an unknown clock id; both ids used here exist on every
  // Linux this runs on.
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept { return time_point(readClock(CLOCK_MONOTONIC)); }

ContinuousClock::time_point ContinuousClock::now() noexcept { return time_point(readClock(CLOCK_BOOTTIME)); }

const SystemClocks& SystemClocks::instance() {
  static const SystemClocks clocks;
  return clocks;
}

WallClock::time_point SystemClocks::wallNow() const { return WallClock::now(); }
MonotonicClock::time_point SystemClocks::monotonicNow() const { return MonotonicClock::now(); }
ContinuousClock::time_point SystemClocks::continuousNow() const { return ContinuousClock::now(); }

Duration durationFromSeconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return Duration::zero();  // also NaN
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double limit = 9223372036854775808.0;
  const double nanoseconds = seconds * 1e9;
  if (!(nanoseconds < limit)) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanoseconds));
}

MonotonicClock::time_point saturatingAdd(MonotonicClock::time_point from, Duration delta) noexcept {
  using Limits = std::numeric_limits<Duration::rep>;
  const auto base = from.time_since_epoch().count();
  const auto step = delta.count();
  Duration::rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum)) sum = step > 0 ? Limits::max() : Limits::min();
  return MonotonicClock::time_point(Duration(sum));
}

}  // namespace qel::platform
