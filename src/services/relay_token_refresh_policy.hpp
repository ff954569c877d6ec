// When to refresh a viewer's relay credentials: the first refresh ahead of
// expiry, the waits after failed refreshes, and seconds turned into uptime
// deadlines. Five numbers and pure functions: no clock, no state, no request.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::services {

struct RelayTokenRefreshPolicy {
  double refreshLeadTime = 300;
  double minimumInitialDelay = 30;
  double retryBaseDelay = 5;
  double retryMaximumDelay = 60;
  double expirySafetyMargin = 5;

  // Clamped: lead time, minimum delay and margin not below 0 (NaN gives 0),
  // retry base at least 0.1, retry maximum at least the retry base.
  static RelayTokenRefreshPolicy make(double refreshLeadTime, double minimumInitialDelay, double retryBaseDelay,
                                      double retryMaximumDelay, double expirySafetyMargin);

  // Seconds until the first refresh; absent when the credentials are
  // (nearly) expired.
  std::optional<double> initialDelay(double secondsUntilExpiry) const;
  // Seconds until retry `attempt` (1 for the first); absent when the
  // credentials are (nearly) expired.
  std::optional<double> retryDelay(std::int64_t attempt, double secondsUntilExpiry) const;

  // `uptimeNanoseconds` + `seconds`, saturating at 2^64 - 1; unchanged for
  // zero, negative, infinite or NaN seconds.
  static std::uint64_t deadline(std::uint64_t uptimeNanoseconds, double seconds);
  // Seconds from `earlier` to `later`; 0 unless later is greater.
  static double secondsBetween(std::uint64_t later, std::uint64_t earlier);

  friend bool operator==(const RelayTokenRefreshPolicy&, const RelayTokenRefreshPolicy&) = default;
};

}  // namespace qel::services
