#include "services/relay_token_refresh_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::services {

namespace {
double notBelowZero(double value) { return value >= 0 ? value : 0; }  // NaN fails the test
}  // namespace

RelayTokenRefreshPolicy RelayTokenRefreshPolicy::make(double refreshLeadTime, double minimumInitialDelay,
                                                      double retryBaseDelay, double retryMaximumDelay,
                                                      double expirySafetyMargin) {
  RelayTokenRefreshPolicy policy;
  policy.refreshLeadTime = notBelowZero(refreshLeadTime);
  policy.minimumInitialDelay = notBelowZero(minimumInitialDelay);
  policy.retryBaseDelay = retryBaseDelay >= 0.1 ? retryBaseDelay : 0.1;
  policy.retryMaximumDelay = retryMaximumDelay >= policy.retryBaseDelay ? retryMaximumDelay : policy.retryBaseDelay;
  policy.expirySafetyMargin = notBelowZero(expirySafetyMargin);
  return policy;
}

std::optional<double> RelayTokenRefreshPolicy::initialDelay(double secondsUntilExpiry) const {
  const double usable = secondsUntilExpiry - expirySafetyMargin;
  if (!(usable > 0)) return std::nullopt;
  const double ahead = secondsUntilExpiry - refreshLeadTime;
  const double planned = std::isnan(ahead) ? minimumInitialDelay : std::max(minimumInitialDelay, ahead);
  return std::min(usable, planned);
}

std::optional<double> RelayTokenRefreshPolicy::retryDelay(std::int64_t attempt, double secondsUntilExpiry) const {
  const double usable = secondsUntilExpiry - expirySafetyMargin;
  if (!(usable > 0)) return std::nullopt;
  const std::int64_t k = std::clamp<std::int64_t>(attempt, 1, 21);
  const double backoff = std::min(retryBaseDelay * std::ldexp(1.0, static_cast<int>(k - 1)), retryMaximumDelay);
  const double delay = std::min(usable, backoff);
  if (!(delay > 0)) return std::nullopt;
  return delay;
}

std::uint64_t RelayTokenRefreshPolicy::deadline(std::uint64_t uptimeNanoseconds, double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) return uptimeNanoseconds;
  const double nanoseconds = seconds * 1'000'000'000.0;
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  // The headroom as a double rounds up near 2^64, so the comparison keeps
  // the conversion below in range.
  if (nanoseconds >= static_cast<double>(kMaximum - uptimeNanoseconds)) return kMaximum;
  const auto added = static_cast<std::uint64_t>(nanoseconds);
  return added > kMaximum - uptimeNanoseconds ? kMaximum : uptimeNanoseconds + added;
}

double RelayTokenRefreshPolicy::secondsBetween(std::uint64_t later, std::uint64_t earlier) {
  if (later <= earlier) return 0;
  return static_cast<double>(later - earlier) / 1'000'000'000.0;
}

}  // namespace qel::services
