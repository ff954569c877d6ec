/*
 * Schedules each attempt one frame period after the previous deadline, or after the iteration's
 * start when there is no deadline for this rate.
 */
#include "services/streamer/video_capture_pacing.hpp"

#include <algorithm>
#include <cmath>

namespace qel::services {

double nextCaptureDelay(double frameRate, double iterationStart, double now, CapturePacing& pacing) {
  if (!std::isfinite(frameRate) || !(frameRate > 0) || !std::isfinite(iterationStart) || !std::isfinite(now)) {
    pacing = {};
    return 0;
  }
  const double base = pacing.deadline && pacing.frameRate == frameRate ? *pacing.deadline : iterationStart;
  const double target = base + 1.0 / frameRate;
  // At 50 fps from base 10.00 the target is 10.02; at now 10.05 the deadline becomes 10.05 and the
  // wait 0.
  pacing.deadline = std::max(now, target);
  pacing.frameRate = frameRate;
  return std::max(target - now, 0.0);
}

}  // namespace qel::services
