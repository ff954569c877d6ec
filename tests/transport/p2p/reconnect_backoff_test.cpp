/*
 * Checks how ReconnectBackoff turns a count of failures, the moment a connection came up and a
 * random draw into the wait before the next attempt. The tests set its public fields directly,
 * pass the current time relative to one fixed instant and mostly replace the draw with a constant,
 * so that the results are exact numbers. nextDelay gives a wait and counts a failure;
 * reconnectDelay first judges the last connection and may return no wait at all.
 */
#include "transport/p2p/reconnect_backoff.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using TimePoint = platform::MonotonicClock::time_point;

const TimePoint kStart{1000s};
const auto kLowest = [] { return 0.0; };
const auto kMiddle = [] { return 0.5; };
const auto kHighest = [] { return 1.0; };

TEST(ReconnectBackoff, AStreakDoublesUpToTheCeilingWithoutJitterAtTheMiddleDraw) {
  ReconnectBackoff backoff{ReconnectBackoff::Config::relay()};
  std::vector<double> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(backoff.nextDelay(kStart, kMiddle));
  // The sixth wait would be 2^5 = 32 and is cut to 30; the count goes on rising past the ceiling.
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(backoff.failureStreak, 8);
}

TEST(ReconnectBackoff, JitterReachesBothEndsOfItsClosedInterval) {
  ReconnectBackoff low{ReconnectBackoff::Config::relay()};
  ReconnectBackoff high{ReconnectBackoff::Config::relay()};
  EXPECT_DOUBLE_EQ(low.nextDelay(kStart, kLowest), 0.75);
  EXPECT_DOUBLE_EQ(high.nextDelay(kStart, kHighest), 1.25);
  low.failureStreak = high.failureStreak = 10;
  // The ceiling applies before the jitter: 30 * 0.75 = 22.5 and 30 * 1.25 = 37.5, so a wait may
  // exceed 30.
  EXPECT_DOUBLE_EQ(low.nextDelay(kStart, kLowest), 22.5);
  EXPECT_DOUBLE_EQ(high.nextDelay(kStart, kHighest), 37.5);  // the upper bound
  // With the system's draws the delays stay within the bounds.
  ReconnectBackoff drawn{ReconnectBackoff::Config::relay()};
  for (int i = 0; i < 40; ++i) {
    const double delay = drawn.nextDelay(kStart);
    EXPECT_GE(delay, 0.05);
    EXPECT_LE(delay, 37.5);
  }
}

TEST(ReconnectBackoff, AHealthyConnectionReconnectsAtOnceAndEndsTheStreak) {
  ReconnectBackoff backoff{ReconnectBackoff::Config::relay()};
  backoff.failureStreak = 5;
  backoff.connectedAt = kStart;
  // Exactly the healthy uptime counts as healthy.
  EXPECT_EQ(backoff.reconnectDelay(kStart + 30s, kMiddle), std::nullopt);
  EXPECT_EQ(backoff.failureStreak, 0);
  EXPECT_EQ(backoff.connectedAt, std::nullopt);
  // With connectedAt cleared, this is an ordinary first failure: 2^0 = 1.
  EXPECT_EQ(backoff.reconnectDelay(kStart + 31s, kMiddle), 1.0);

  // A short-lived connection keeps the streak and is judged only once.
  backoff.failureStreak = 3;
  backoff.connectedAt = kStart;
  EXPECT_EQ(backoff.reconnectDelay(kStart + 29s, kMiddle), 8.0);
  EXPECT_EQ(backoff.connectedAt, std::nullopt);
  EXPECT_EQ(backoff.failureStreak, 4);
}

TEST(ReconnectBackoff, NextDelayAfterAHealthyConnectionStartsTheStreakAgain) {
  ReconnectBackoff backoff{ReconnectBackoff::Config::relay()};
  backoff.failureStreak = 6;
  backoff.connectedAt = kStart;
  // 45 s of uptime drops the streak of 6 to 0 before the wait is computed, and this call then
  // counts 1.
  EXPECT_EQ(backoff.nextDelay(kStart + 45s, kMiddle), 1.0);
  EXPECT_EQ(backoff.failureStreak, 1);
}

TEST(ReconnectBackoff, UnusualConfigurationsKeepTheirBounds) {
  const struct {
    const char* name;
    ReconnectBackoff::Config config;
    std::int64_t streak;
    double draw;
    double expected;
  } cases[] = {
      {"no jitter", {1, 2, 30, 0, 30}, 10, 1.0, 30},
      {"negative jitter ratio lowers the ceiling", {1, 2, 30, -0.5, 30}, 10, 1.0, 15},
      {"zero base gives the floor", {0, 2, 30, 0.25, 30}, 4, 0.5, 0.05},
      {"the exponent stops at 16", {1, 2, 1e9, 0, 30}, 20, 0.5, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectBackoff backoff{c.config};
    backoff.failureStreak = c.streak;
    // Draw 1 with ratio -0.5 gives 30 * (1 - 0.5) = 15; a streak of 20 counts as 16, so 2^16 =
    // 65536.
    EXPECT_DOUBLE_EQ(backoff.nextDelay(kStart, [&] { return c.draw; }), c.expected);
  }
}

}  // namespace
}  // namespace qel::transport
