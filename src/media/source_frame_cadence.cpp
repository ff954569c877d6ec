#include "media/source_frame_cadence.hpp"

#include <algorithm>
#include <cmath>

namespace qel::media {

namespace {

// Intervals further than this from the batch's median are left out.
constexpr double kMedianTolerance = 0.02;

}  // namespace

void SourceFrameCadence::observe(double pts) {
  if (!std::isfinite(pts)) return;
  if (!lastPts_) {
    lastPts_ = pts;
    return;
  }
  if (!(pts > *lastPts_)) return;
  intervals_[intervalCount_++] = pts - *lastPts_;
  lastPts_ = pts;
  if (intervalCount_ < kBatchSize) return;

  auto sorted = intervals_;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[kBatchSize / 2];
  std::size_t kept = 0;
  double sum = 0;
  for (const double interval : intervals_) {
    if (std::abs(interval - median) <= kMedianTolerance * median) {
      kept += 1;
      sum += interval;
    }
  }
  // The median itself is kept unless pts so far apart that their difference
  // overflowed; such a batch gives no estimate.
  if (kept > 0 && std::isfinite(sum)) framesPerSecond_ = static_cast<double>(kept) / sum;
  intervalCount_ = 0;
}

}  // namespace qel::media
