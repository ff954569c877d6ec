// Clocks that move only when a test moves them.
//
// They start at fixed, non-zero readings (wall 2024-01-01T00:00:00Z,
// monotonic and continuous 1000 s) so that runs are reproducible and code that
// mistakes "zero" for "unset" shows up.
//
// Threads: reads and moves are atomic and may come from any thread; a test
// normally moves time from one thread only (usually through ManualExecutor).
#pragma once

#include <atomic>

#include "platform/runtime/clocks.hpp"

namespace qel::platform {

class ManualClocks final : public Clocks {
 public:
  ManualClocks();

  WallClock::time_point wallNow() const override;
  MonotonicClock::time_point monotonicNow() const override;
  ContinuousClock::time_point continuousNow() const override;

  // Moves all three clocks forward (negative amounts are ignored: time the
  // program measures never runs backwards).
  void advance(Duration delta);

  // Steps the wall clock alone, either way, as an NTP correction or a user
  // would.
  void stepWall(Duration delta);

  // The machine sleeps for `delta`: wall and continuous time pass, monotonic
  // time does not.
  void suspend(Duration delta);

 private:
  std::atomic<Duration::rep> wall_;
  std::atomic<Duration::rep> monotonic_;
  std::atomic<Duration::rep> continuous_;
};

}  // namespace qel::platform
