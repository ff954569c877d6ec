// The spacing of a transport's reconnection attempts: a delay that doubles
// (by `multiplier`) with each consecutive failure up to `maxDelay`, spread by
// a uniform jitter of ± `jitterRatio`, never below 0.05 s nor above
// maxDelay × (1 + jitterRatio), and forgotten once a connection has stayed
// up for `healthyUptime`.
//
// The owner records a connection by setting `connectedAt`, and starts afresh
// (a new connect or a disconnect) by zeroing `failureStreak` and clearing
// `connectedAt`. Uptime is measured on the monotonic clock, so a wall-clock
// step neither makes a connection healthy nor keeps it from being so.
//
// Thread note: a plain value; the owner guards it with its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/runtime/clocks.hpp"
#include "transport/transport_defaults.hpp"

namespace qel::transport {

struct ReconnectBackoff {
  struct Config {
    double baseDelay = 1.0;       // seconds: the first attempt of a streak
    double multiplier = 2.0;      // growth per consecutive failure
    double maxDelay = 30.0;       // seconds: ceiling of the exponential part
    double jitterRatio = 0.25;    // half-width of the jitter, relative to the delay
    double healthyUptime = 30.0;  // seconds up after which a connection counts as healthy

    // What the QUIC relay publisher and receiver use.
    static Config relay() {
      return {QUICRelayReceiverDefaults::backoffBaseDelaySeconds, QUICRelayReceiverDefaults::backoffMultiplier,
              QUICRelayReceiverDefaults::backoffMaximumDelaySeconds, QUICRelayReceiverDefaults::backoffJitterRatio,
              QUICRelayReceiverDefaults::backoffHealthyUptimeSeconds};
    }

    friend bool operator==(const Config&, const Config&) = default;
  };

  // A uniform draw from the closed interval [0, 1].
  using UnitDraw = std::function<double()>;

  Config config{};
  std::int64_t failureStreak = 0;
  std::optional<platform::MonotonicClock::time_point> connectedAt;

  // Nothing (reconnect at once) after a connection that was up for at least
  // healthyUptime, which also ends the streak; otherwise nextDelay(now).
  std::optional<double> reconnectDelay(platform::MonotonicClock::time_point now);
  std::optional<double> reconnectDelay(platform::MonotonicClock::time_point now, const UnitDraw& draw);

  // Seconds to wait before the next attempt after a failure; counts the failure.
  double nextDelay(platform::MonotonicClock::time_point now);
  double nextDelay(platform::MonotonicClock::time_point now, const UnitDraw& draw);

  // 53 random bits as a fraction of 2^53 - 1, so both ends can be drawn.
  static double systemUnitDraw();
};

}  // namespace qel::transport
