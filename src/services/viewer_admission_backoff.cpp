#include "services/viewer_admission_backoff.hpp"

#include <algorithm>
#include <cmath>

#include "services/service_replies.hpp"

namespace qel::services {

double ViewerAdmissionBackoff::nextDelay(bool hasRoomKey, double retryAfter, double jitter) {
  const double floor = hasRoomKey ? 2.0 : 60.0;
  const double cap = hasRoomKey ? 15.0 : 120.0;
  // NaN counts as below the floor; a hint beyond the longest one a service
  // may ask for would take the wait out of the clock's range.
  const double hint = std::isnan(retryAfter) || retryAfter < floor
                          ? floor
                          : std::min(retryAfter, kLongestRetryAfterSeconds);
  const double base = std::max(nextInterval, hint);
  nextInterval = std::min(2.0 * base, cap);
  const double unit = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);
  return base * (1.0 + 0.1 * unit);
}

}  // namespace qel::services
