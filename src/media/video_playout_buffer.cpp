#include "media/video_playout_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "media/host_time.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

namespace {

// A source rate estimate that moves by more than this is a new cadence.
constexpr double kCadenceChange = 0.02;
// A display interval within this of the phase's keeps the phase.
constexpr double kIntervalTolerance = 0.02;
// The phase sits this far past the display-grid point (counted from the
// first buffered pts) nearest the clock's media time…
constexpr double kPhaseOffset = 0.25;
// …and absorbs clock slew up to this many refreshes before it moves.
constexpr double kPhaseDriftLimit = 0.75;
// Selection takes pictures up to 1 µs past the refresh's media time.
const platform::MediaTime kDeadlineSlack(1, 1'000'000);

}  // namespace

VideoPlayoutBuffer::VideoPlayoutBuffer(std::int64_t maxBufferSize, std::shared_ptr<MediaPlaybackClock> clock,
                                       VideoPlayoutPolicy policy, double maxFutureLead)
    : maxBufferSize_(maxBufferSize < 1 ? 1 : maxBufferSize),
      clock_(std::move(clock)),
      policy_(policy),
      maxFutureLead_(maxFutureLead) {
  buffer_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(maxBufferSize_, 64)));
}

void VideoPlayoutBuffer::enqueue(Picture picture, const MediaTime& pts, const MediaTime& arrivalHostTime,
                                 bool useCurrentHostTime) {
  // Pictures leave through here, released once the lock is let go.
  Picture evictedPicture;
  std::vector<BufferedFrame> cleared;
  const std::lock_guard lock(mutex_);
  if (policy_ == VideoPlayoutPolicy::displayTimed) {
    if (!pts.isNumeric()) return;
    const MediaTime arrival = useCurrentHostTime ? clock_->hostNow() : arrivalHostTime;
    if (clock_->observeVideo(pts, arrival)) {
      evicted_ += buffer_.size();
      cleared.swap(buffer_);
      buffer_.reserve(cleared.capacity());
      clearLocked();
    }
    if (hasPresentedFrame_ && !(pts > lastPresentedPts_)) {
      late_ += 1;
      return;
    }
    const auto before = sourceCadence_.framesPerSecond();
    sourceCadence_.observe(pts.seconds());
    const auto after = sourceCadence_.framesPerSecond();
    if (before && after && std::abs(*after - *before) > kCadenceChange * *before) displayPhase_.reset();
  }
  if (static_cast<std::int64_t>(buffer_.size()) >= maxBufferSize_) {
    evictedPicture = std::move(buffer_.front().picture);
    buffer_.erase(buffer_.begin());
    evicted_ += 1;
    evictedSincePresentation_ = true;
  }
  const auto position =
      std::upper_bound(buffer_.begin(), buffer_.end(), pts,
                       [](const MediaTime& value, const BufferedFrame& frame) { return value < frame.pts; });
  buffer_.insert(position, BufferedFrame{std::move(picture), pts});
  if (policy_ == VideoPlayoutPolicy::synchronized) {
    // Anchors the clock on the first picture; the time itself is not needed.
    (void)clock_->hostTime(pts, clock_->hostNow());
  }
}

void VideoPlayoutBuffer::clearLocked() {
  buffer_.clear();
  sourceCadence_ = SourceFrameCadence{};
  displayPhase_.reset();
  lastDisplayTarget_.reset();
  lastPresentedPts_ = MediaTime::zero();
  hasPresentedFrame_ = false;
  previousDisplayDeadline_.reset();
  evictedSincePresentation_ = false;
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::takeLocked(std::size_t index) {
  late_ += index;
  Picture taken = std::move(buffer_[index].picture);
  lastPresentedPts_ = buffer_[index].pts;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  hasPresentedFrame_ = true;
  evictedSincePresentation_ = false;
  return taken;
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::frameForDisplay(const MediaTime& targetHostTime,
                                                                std::optional<double> displayInterval) {
  const std::lock_guard lock(mutex_);
  if (policy_ == VideoPlayoutPolicy::latestFrame) return latestFrameLocked();

  const auto anchor = clock_->anchor();
  if (!anchor) {
    previousDisplayDeadline_.reset();
    return buffer_.empty() ? nullptr : takeLocked(0);
  }
  MediaTime mediaTime = anchor->mediaTime + (targetHostTime - anchor->hostTime);
  if (policy_ == VideoPlayoutPolicy::displayTimed &&
      !prepareDisplayTimedLocked(targetHostTime, displayInterval, *anchor, mediaTime)) {
    return nullptr;
  }

  const MediaTime deadline = mediaTime + kDeadlineSlack;
  const auto oldDeadline = std::exchange(previousDisplayDeadline_, deadline);
  const auto firstLater =
      std::find_if(buffer_.begin(), buffer_.end(), [&](const BufferedFrame& frame) { return frame.pts > deadline; });
  if (firstLater == buffer_.begin()) return nothingDueLocked(targetHostTime, *anchor, mediaTime);
  const auto newestDue = static_cast<std::size_t>(firstLater - buffer_.begin()) - 1;
  if (policy_ == VideoPlayoutPolicy::displayTimed) {
    return displayTimedDueLocked(targetHostTime, displayInterval, newestDue);
  }
  return synchronizedDueLocked(newestDue, deadline, oldDeadline);
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::latestFrameLocked() {
  if (buffer_.empty()) return nullptr;
  if (hasPresentedFrame_ && !(buffer_.back().pts > lastPresentedPts_)) {
    late_ += buffer_.size();
    buffer_.clear();
    return nullptr;
  }
  return takeLocked(buffer_.size() - 1);
}

bool VideoPlayoutBuffer::prepareDisplayTimedLocked(const MediaTime& target, std::optional<double> interval,
                                                   const MediaPlaybackClock::Anchor& anchor, MediaTime& mediaTime) {
  // The first picture is not due before the anchor's host time.
  if (target < anchor.hostTime) return false;

  if (!buffer_.empty()) {
    const MediaTime& first = buffer_.front().pts;
    const MediaTime& last = buffer_.back().pts;
    const double lead = (first - mediaTime).seconds();
    const double span = (last - first).seconds();
    const double latency = clock_->targetLatency();
    if ((lead > latency + maxFutureLead_ && span >= latency) || (evictedSincePresentation_ && lead > maxFutureLead_)) {
      // The pictures no longer fit the mapping: show the newest one
      // targetLatency from now, or the oldest now when they span less.
      const MediaTime newestLessLatency = last - secondsToTime(latency);
      const MediaTime start = newestLessLatency < first ? first : newestLessLatency;
      clock_->reanchor(start, target);
      displayPhase_.reset();
      mediaTime = start;
    }
  }

  if (interval && std::isfinite(*interval) && *interval > 0) applyDisplayPhaseLocked(target, *interval, mediaTime);
  return true;
}

void VideoPlayoutBuffer::applyDisplayPhaseLocked(const MediaTime& target, double interval, MediaTime& mediaTime) {
  const bool keepPhase = displayPhase_ && std::abs(displayPhase_->interval - interval) <= kIntervalTolerance * interval;
  if (!keepPhase) {
    if (buffer_.empty() || buffer_.front().pts > mediaTime) return;
    const MediaTime& first = buffer_.front().pts;
    // The nearest grid point, not the one below: the picture shown then lies
    // within half a refresh of the media time the sound plays, where the one
    // below would make it lag by up to a whole refresh, chosen by the join.
    const double gridSteps = std::floor((mediaTime - first).seconds() / interval + 0.5);
    displayPhase_ = DisplayPlayoutPhase{target, first + secondsToTime((gridSteps + kPhaseOffset) * interval), interval};
  }
  const MediaTime predicted = displayPhase_->mediaTime + (target - displayPhase_->hostTime);
  const double drift = (mediaTime - predicted).seconds();
  const double limit = kPhaseDriftLimit * interval;
  if (std::abs(drift) > limit) {
    // The clock slewed past what the phase absorbs: move the phase by the
    // excess only.
    mediaTime = drift > 0 ? mediaTime - secondsToTime(limit) : mediaTime + secondsToTime(limit);
    displayPhase_ = DisplayPlayoutPhase{target, mediaTime, interval};
  } else {
    mediaTime = predicted;
  }
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::nothingDueLocked(const MediaTime& target,
                                                                 const MediaPlaybackClock::Anchor& anchor,
                                                                 const MediaTime& mediaTime) {
  if (policy_ == VideoPlayoutPolicy::displayTimed || buffer_.empty()) return nullptr;
  if (target < anchor.hostTime) return nullptr;
  const MediaTime first = buffer_.front().pts;
  const double lead = (first - mediaTime).seconds();
  if (!std::isfinite(lead)) return nullptr;
  if (lead > clock_->targetLatency() + maxFutureLead_ || evictedSincePresentation_) {
    clock_->reanchor(first, target);
    previousDisplayDeadline_.reset();
    return takeLocked(0);
  }
  return nullptr;
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::displayTimedDueLocked(const MediaTime& target,
                                                                      std::optional<double> interval,
                                                                      std::size_t newestDue) {
  const auto rate = sourceCadence_.framesPerSecond();
  if (lastDisplayTarget_ && rate && interval && *interval > 0) {
    // Each source picture stays on screen for k refreshes.
    const double refreshesPerPicture = std::floor(1 / (*rate * *interval) + 0.001);
    if ((target - *lastDisplayTarget_).seconds() < (refreshesPerPicture - 0.5) * *interval) return nullptr;
  }
  lastDisplayTarget_ = target;
  return takeLocked(newestDue);
}

VideoPlayoutBuffer::Picture VideoPlayoutBuffer::synchronizedDueLocked(std::size_t newestDue, const MediaTime& deadline,
                                                                      const std::optional<MediaTime>& oldDeadline) {
  // Show pictures one refresh at a time instead of skipping one, when the
  // newest was already due last refresh and its predecessor was never shown.
  if (newestDue >= 1 && newestDue == buffer_.size() - 1 && oldDeadline && buffer_[newestDue].pts <= *oldDeadline) {
    const MediaTime& predecessor = buffer_[newestDue - 1].pts;
    const double pictureInterval = (buffer_[newestDue].pts - predecessor).seconds();
    const double refreshInterval = (deadline - *oldDeadline).seconds();
    if (refreshInterval > 0 && 2 * refreshInterval <= pictureInterval && pictureInterval <= clock_->targetLatency() &&
        (!hasPresentedFrame_ || predecessor > lastPresentedPts_)) {
      return takeLocked(newestDue - 1);
    }
  }
  return takeLocked(newestDue);
}

void VideoPlayoutBuffer::flush(bool countAsEvicted) {
  std::vector<BufferedFrame> cleared;
  const std::lock_guard lock(mutex_);
  if (countAsEvicted) {
    evicted_ += buffer_.size();
    clock_->reset();
  } else {
    late_ = 0;
    evicted_ = 0;
  }
  cleared.swap(buffer_);
  buffer_.reserve(cleared.capacity());
  clearLocked();
}

VideoPlayoutBuffer::Counters VideoPlayoutBuffer::counters() const {
  const std::lock_guard lock(mutex_);
  return Counters{late_, evicted_};
}

std::uint64_t VideoPlayoutBuffer::totalDropped() const {
  const std::lock_guard lock(mutex_);
  return late_ + evicted_;
}

std::optional<double> VideoPlayoutBuffer::sourceFramesPerSecond() const {
  const std::lock_guard lock(mutex_);
  return sourceCadence_.framesPerSecond();
}

std::optional<platform::MediaTime> VideoPlayoutBuffer::lastPresentedTimestamp() const {
  const std::lock_guard lock(mutex_);
  if (!hasPresentedFrame_) return std::nullopt;
  return lastPresentedPts_;
}

std::int64_t VideoPlayoutBuffer::bufferedFrameCount() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(buffer_.size());
}

}  // namespace qel::media
