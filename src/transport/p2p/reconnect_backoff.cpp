/*
 * Turns a count of consecutive failures into a jittered wait. reconnectDelay() first settles
 * whether the lost connection was healthy and otherwise hands over to nextDelay(), which clears
 * `connectedAt` and advances `failureStreak`. Calls change this state, so make one per lost
 * connection or failed attempt, not as a repeatable query.
 */
#include "transport/p2p/reconnect_backoff.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/data/random.hpp"

namespace qel::transport {

namespace {

constexpr double kMinimumDelay = 0.05;
constexpr std::int64_t kMaximumExponent = 16;

double secondsBetween(platform::MonotonicClock::time_point from, platform::MonotonicClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double ReconnectBackoff::systemUnitDraw() {
  constexpr std::uint64_t kMax53 = (std::uint64_t{1} << 53) - 1;
  // The shift leaves 53 bits, which a double holds exactly, so the largest draw gives exactly 1.0.
  const std::uint64_t bits = platform::randomU64(platform::RandomQuality::nonce) >> 11;
  return static_cast<double>(bits) / static_cast<double>(kMax53);
}

std::optional<double> ReconnectBackoff::reconnectDelay(platform::MonotonicClock::time_point now) {
  return reconnectDelay(now, systemUnitDraw);
}

std::optional<double> ReconnectBackoff::reconnectDelay(platform::MonotonicClock::time_point now, const UnitDraw& draw) {
  if (connectedAt && secondsBetween(*connectedAt, now) >= config.healthyUptime) {
    failureStreak = 0;
    connectedAt.reset();
    return std::nullopt;
  }
  return nextDelay(now, draw);
}

double ReconnectBackoff::nextDelay(platform::MonotonicClock::time_point now) { return nextDelay(now, systemUnitDraw); }

double ReconnectBackoff::nextDelay(platform::MonotonicClock::time_point now, const UnitDraw& draw) {
  // Healthy also when the comparison cannot be made (a NaN uptime limit).
  if (connectedAt && !(secondsBetween(*connectedAt, now) < config.healthyUptime)) failureStreak = 0;
  connectedAt.reset();

  const auto exponent = std::min(failureStreak, kMaximumExponent);
  // With the default config a streak of 0 gives 1 s and 3 gives 8 s; 5 would give 32 s and is cut
  // to 30.
  double delay = std::min(config.maxDelay, config.baseDelay * std::pow(config.multiplier, double(exponent)));
  if (failureStreak < std::numeric_limits<std::int64_t>::max()) ++failureStreak;

  const double jitter = delay * config.jitterRatio;
  // A delay of 8 s at ratio 0.25 has jitter 2, so draws of 0, 0.5 and 1 give 6, 8 and 10 s.
  if (jitter > 0) delay += -jitter + 2 * jitter * std::clamp(draw(), 0.0, 1.0);
  return std::min(std::max(delay, kMinimumDelay), config.maxDelay * (1 + config.jitterRatio));
}

}  // namespace qel::transport
