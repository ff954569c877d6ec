// The capture thread's frame pacing: capture attempts follow the frame rate
// on a running schedule, and an iteration that overruns moves the schedule
// to now instead of bursting to catch up.
#pragma once

#include <optional>

namespace qel::services {

struct CapturePacing {
  std::optional<double> deadline;   // uptime seconds of the next attempt
  std::optional<double> frameRate;  // the rate the deadline was set for
};

// Seconds to wait after an iteration that began at uptime `iterationStart`,
// now `now`, at `frameRate` frames per second. A rate that is not positive
// and finite, or times that are not finite, clear the schedule and give 0. A
// change of rate restarts the schedule from the iteration's start.
double nextCaptureDelay(double frameRate, double iterationStart, double now, CapturePacing& pacing);

}  // namespace qel::services
