#include "platform/runtime/clocks.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/runtime/manual_clocks.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

TEST(DurationFromSeconds, ClampsInsteadOfOverflowing) {
  struct Case {
    double seconds;
    Duration expected;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1.5, 1500ms},
      {0.0, Duration::zero()},
      {-3.0, Duration::zero()},
      {std::nan(""), Duration::zero()},
      {-inf, Duration::zero()},
      {inf, Duration::max()},
      {1e300, Duration::max()},
      {9.3e9, Duration::max()},  // just past 2^63 ns
      {9.2e9, Duration(static_cast<Duration::rep>(9.2e18))},
  };
  for (const auto& c : cases) EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
}

TEST(SaturatingAdd, StopsAtTheEndsOfTheTimeLine) {
  const auto near = MonotonicClock::time_point(Duration::max() - 5ns);
  EXPECT_EQ(saturatingAdd(near, 10ns), MonotonicClock::time_point::max());
  EXPECT_EQ(saturatingAdd(MonotonicClock::time_point(Duration::min() + 5ns), -10ns), MonotonicClock::time_point::min());
  EXPECT_EQ(saturatingAdd(MonotonicClock::time_point(1s), 2s), MonotonicClock::time_point(3s));
}

TEST(ManualClocks, MoveOnlyWhenTold) {
  ManualClocks clocks;
  const auto wall = clocks.wallNow();
  const auto monotonic = clocks.monotonicNow();
  const auto continuous = clocks.continuousNow();
  EXPECT_GT(monotonic.time_since_epoch(), Duration::zero());

  clocks.advance(2s);
  EXPECT_EQ(clocks.wallNow() - wall, 2s);
  EXPECT_EQ(clocks.monotonicNow() - monotonic, 2s);
  EXPECT_EQ(clocks.continuousNow() - continuous, 2s);

  clocks.advance(-1s);  // ignored
  EXPECT_EQ(clocks.monotonicNow() - monotonic, 2s);

  clocks.stepWall(-1h);  // a wall step leaves the other clocks alone
  EXPECT_EQ(clocks.wallNow() - wall, 2s - 1h);
  EXPECT_EQ(clocks.monotonicNow() - monotonic, 2s);

  clocks.suspend(10min);  // asleep: continuous time passes, monotonic does not
  EXPECT_EQ(clocks.continuousNow() - continuous, 2s + 10min);
  EXPECT_EQ(clocks.monotonicNow() - monotonic, 2s);
}

TEST(SystemClocks, ContinuousTimeIncludesMonotonicTime) {
  const auto& clocks = SystemClocks::instance();
  const auto monotonic = clocks.monotonicNow();
  const auto continuous = clocks.continuousNow();
  EXPECT_GE(continuous.time_since_epoch(), monotonic.time_since_epoch());
  EXPECT_GE(clocks.monotonicNow(), monotonic);
}

}  // namespace
}  // namespace qel::platform
