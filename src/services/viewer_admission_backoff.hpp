// The growing, jittered wait between viewer admission attempts.
#pragma once

namespace qel::services {

struct ViewerAdmissionBackoff {
  // The smallest delay the next wait may have, in seconds.
  double nextInterval = 0;

  // The next wait for a service hint of `retryAfter` seconds and a jitter in
  // [0, 1]: base = max(nextInterval, retryAfter, floor), then nextInterval
  // becomes min(2 * base, cap) and the wait is base * (1 + 0.1 * jitter).
  // Floor and cap are 2 s and 15 s with a room key, 60 s and 120 s without.
  // The cap bounds only nextInterval: a hint above it is used in full, up to
  // the one-day limit every service hint has.
  double nextDelay(bool hasRoomKey, double retryAfter, double jitter);

  friend bool operator==(const ViewerAdmissionBackoff&, const ViewerAdmissionBackoff&) = default;
};

}  // namespace qel::services
