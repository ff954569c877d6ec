#include "media/video_presentation_cadence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/saturating_round.hpp"

namespace qel::media {

namespace {

constexpr double kDefaultExpectedIntervalMs = 50;

// Refresh counts come from presentation times a drawable reports: keep their
// arithmetic defined whatever the numbers.
std::int64_t cadenceSaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t cadenceSaturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

void PresentedFrameIntervals::record(std::int64_t refreshes, double intervalMs) {
  if (!std::isfinite(intervalMs)) return;
  if (histogram.empty()) histogram.assign(kBucketCount, 0);
  count = cadenceSaturatingAdd(count, 1);
  sumMs += intervalMs;
  maxMs = std::max(maxMs, intervalMs);
  const double bucket = std::clamp(std::round(intervalMs * 10), 0.0, static_cast<double>(kBucketCount - 1));
  histogram[static_cast<std::size_t>(bucket)] += 1;  // wraps
  repeats = cadenceSaturatingAdd(repeats, std::max<std::int64_t>(cadenceSaturatingSubtract(refreshes, 1), 0));
}

std::optional<double> PresentedFrameIntervals::meanMs() const {
  if (count == 0) return std::nullopt;
  return sumMs / static_cast<double>(count);
}

std::optional<double> PresentedFrameIntervals::p95Ms() const {
  if (count == 0 || histogram.empty()) return std::nullopt;
  const double target = std::ceil(static_cast<double>(count) * 0.95);
  double running = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    running += histogram[i];
    if (running >= target) return i == kBucketCount - 1 ? maxMs : static_cast<double>(i) / 10;
  }
  // Only counters that wrapped fall short of the target.
  return maxMs;
}

void CadenceWindow::record(bool onMainActor, double gapMs) {
  count += 1;
  if (onMainActor) mainActorCount += 1;
  maxGapMs = std::max(maxGapMs, gapMs);
  if (gapMs > kLongGapMs) longGaps += 1;
}

double VideoSourceCadence::observe(std::optional<std::uint64_t> timestampUs, std::optional<double> nominalIntervalMs,
                                   double presentedGapMs) {
  double expected = kDefaultExpectedIntervalMs;
  if (nominalIntervalMs) {
    expected = *nominalIntervalMs;
  } else if (sourceGapMs) {
    expected = std::min(*sourceGapMs, kDefaultExpectedIntervalMs);
  }
  sourceGapMs.reset();
  double sourceGap = 0;
  if (!timestampUs || !lastTimestampUs || *timestampUs < *lastTimestampUs) {
    lastTimestampUs = timestampUs;
  } else {
    sourceGap = static_cast<double>(*timestampUs - *lastTimestampUs) / 1000;
    sourceGapMs = sourceGap;
    lastTimestampUs = timestampUs;
  }
  double gap = presentedGapMs;
  // A source picture that came late explains that much of the gap.
  if (sourceGap - expected >= 0) gap -= sourceGap - expected;
  return std::max(gap, 0.0);
}

std::optional<double> VideoPresentationCadence::recordPresentation(Frame& frame, bool onMainActor,
                                                                   std::optional<VideoDisplayTick> tick,
                                                                   double presentedTime) {
  if (!(presentedTime > 0) || !std::isfinite(presentedTime) || frame.source != source_ || frame.wasShown) {
    return std::nullopt;
  }
  frame.wasShown = true;
  totalFrames_ += 1;
  if (tick && tick->interval > 0 && std::isfinite(tick->interval)) placeOnRefreshGrid(*tick, presentedTime);
  recordGap(frame, onMainActor, presentedTime);

  if (connectStartedAt_ && *connectStartedAt_ <= presentedTime) {
    connectToPictureMs_ = (presentedTime - *connectStartedAt_) * 1000;
    connectStartedAt_.reset();
    return connectToPictureMs_;
  }
  return std::nullopt;
}

void VideoPresentationCadence::placeOnRefreshGrid(const VideoDisplayTick& tick, double presentedTime) {
  bool recordInterval = lastTimedRefresh_.has_value();
  if (lastTimedRefresh_ && lastTimedRefresh_->epoch < tick.epoch) {
    // A new refresh numbering: nothing to measure against.
    latestPresentedTime_ = 0;
    recordInterval = false;
  } else if (lastTimedRefresh_ && !(presentedTime > lastTimedRefresh_->time)) {
    return;
  }
  const std::int64_t refresh =
      cadenceSaturatingAdd(tick.index, core::roundedToInt64Saturating((presentedTime - tick.target) / tick.interval));
  if (recordInterval) {
    intervals_.record(cadenceSaturatingSubtract(refresh, lastTimedRefresh_->index),
                      (presentedTime - lastTimedRefresh_->time) * 1000);
  }
  lastTimedRefresh_ = TimedRefresh{presentedTime, refresh, tick.epoch};
}

void VideoPresentationCadence::recordGap(const Frame& frame, bool onMainActor, double presentedTime) {
  if (latestPresentedTime_ > presentedTime) {
    window_.record(onMainActor, 0);
    return;
  }
  const double gap = latestPresentedTime_ > 0 ? (presentedTime - latestPresentedTime_) * 1000 : 0;
  const double unexplained = sourceCadence_.observe(frame.sourceTimestampUs, frame.nominalIntervalMs, gap);
  latestPresentedTime_ = presentedTime;
  window_.record(onMainActor, unexplained);
}

void VideoPresentationCadence::beginSource(bool keepingStatistics) {
  source_ += 1;
  latestPresentedTime_ = 0;
  lastTimedRefresh_.reset();
  sourceCadence_ = VideoSourceCadence{};
  window_ = CadenceWindow{};
  if (!keepingStatistics) {
    intervals_ = PresentedFrameIntervals{};
    totalFrames_ = 0;
  }
}

void VideoPresentationCadence::beginConnectMeasurement(double at) {
  beginSource();
  connectStartedAt_ = at;
  connectToPictureMs_.reset();
}

CadenceWindow VideoPresentationCadence::takeWindow() { return std::exchange(window_, CadenceWindow{}); }

std::pair<std::optional<double>, std::optional<double>> VideoPresentationCadence::gapMilliseconds(double now) const {
  if (latestPresentedTime_ == 0) return {std::nullopt, connectToPictureMs_};
  const double sinceLast = (now - latestPresentedTime_) * 1000;
  const bool stalled = sourceCadence_.lastTimestampUs ? sinceLast > kStallThresholdMs : sinceLast > 0;
  return {std::max(window_.maxGapMs, stalled ? sinceLast : 0.0), connectToPictureMs_};
}

}  // namespace qel::media
