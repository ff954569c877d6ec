// The three clocks the program reads, behind one injectable interface.
//
//   wall        system_clock: calendar time, may step (NTP, user changes).
//   monotonic   CLOCK_MONOTONIC: never steps, stops while the machine sleeps.
//               Ages, timeouts, rate limits and every run-loop timer use it.
//   continuous  CLOCK_BOOTTIME: like monotonic, but keeps counting while the
//               machine sleeps.
//
// Code under test reads time only through a Clocks reference (SystemClocks in
// programs, ManualClocks in tests), never through MonotonicClock::now() and
// friends directly, so that no test of a timed rule has to sleep.
//
// Threads: every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace qel::platform {

using Duration = std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;

// CLOCK_MONOTONIC as a std::chrono clock.
struct MonotonicClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = Duration;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// CLOCK_BOOTTIME as a std::chrono clock.
struct ContinuousClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = Duration;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual WallClock::time_point wallNow() const = 0;
  virtual MonotonicClock::time_point monotonicNow() const = 0;
  virtual ContinuousClock::time_point continuousNow() const = 0;
};

// The real clocks of this machine.
class SystemClocks final : public Clocks {
 public:
  // One shared instance; it has no state.
  static const SystemClocks& instance();

  WallClock::time_point wallNow() const override;
  MonotonicClock::time_point monotonicNow() const override;
  ContinuousClock::time_point continuousNow() const override;
};

// Seconds as a duration without undefined behaviour: NaN and negative values
// give zero, values beyond the range (and +infinity) give Duration::max().
// Every duration that comes from a setting or from outside input goes through
// here before it reaches a timer.
Duration durationFromSeconds(double seconds) noexcept;

// `from + delta` on the monotonic time line, saturating at its ends instead of
// overflowing.
MonotonicClock::time_point saturatingAdd(MonotonicClock::time_point from, Duration delta) noexcept;

}  // namespace qel::platform
