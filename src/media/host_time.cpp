#include "media/host_time.hpp"

#include <chrono>

namespace qel::media {

platform::MediaTime hostTimeOf(platform::MonotonicClock::time_point time) {
  return platform::MediaTime(time.time_since_epoch().count(), kHostTimescale);
}

platform::MediaTime hostNow(const platform::Clocks& clocks) { return hostTimeOf(clocks.monotonicNow()); }

double hostSecondsNow(const platform::Clocks& clocks) {
  return std::chrono::duration<double>(clocks.monotonicNow().time_since_epoch()).count();
}

platform::MediaTime secondsToTime(double seconds) { return platform::MediaTime::fromSeconds(seconds, kHostTimescale); }

}  // namespace qel::media
