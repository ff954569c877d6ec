#include "media/media_playback_clock.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "media/host_time.hpp"

namespace qel::media {

namespace {

// Arrival offsets beyond this are not slewed away but absorbed by a
// re-anchoring once they hold steady.
constexpr double kLargeOffset = 0.5;
// A large offset counts as steady while it stays this close to its first value…
constexpr double kOffsetSteadiness = 0.075;
// …for this much media time.
constexpr double kOffsetSettleTime = 1.0;
// The media time jumped when it moved this much further than arrival time.
constexpr double kMediaJump = 0.5;
// The slew filter: the largest media step one observation counts, the
// offset clamp, the time constant, how long the correction takes to
// bring an offset back, and the largest slope change (0.1 %).
constexpr double kMaxFilterStep = 0.25;
constexpr double kErrorClamp = 0.15;
constexpr double kFilterTimeConstant = 3.0;
constexpr double kCorrectionTime = 15.0;
constexpr double kMaxSlewRate = 0.001;

double sanitizedLatency(double requested) { return requested >= 0 ? requested : 0; }

}  // namespace

MediaPlaybackClock::MediaPlaybackClock(double targetLatency, const platform::Clocks& clocks)
    : targetLatency_(sanitizedLatency(targetLatency)),
      targetLatencyTime_(secondsToTime(targetLatency_)),
      clocks_(clocks) {}

platform::MediaTime MediaPlaybackClock::hostNow() const { return media::hostNow(clocks_); }

void MediaPlaybackClock::anchorLocked(const MediaTime& mediaTime, const MediaTime& hostTime, bool preroll) {
  epoch_ += 1;  // wraps silently
  anchorMediaTime_ = mediaTime;
  anchorHostTime_ = hostTime + targetLatencyTime_;
  filteredError_ = 0;
  offsetSample_.reset();
  videoPreroll_ = preroll;
}

platform::MediaTime MediaPlaybackClock::presentationLocked(const MediaTime& mediaTime) const {
  return *anchorHostTime_ + (mediaTime - *anchorMediaTime_);
}

platform::MediaTime MediaPlaybackClock::hostTime(const MediaTime& mediaTime, const MediaTime& now,
                                                 bool reanchorIfDrifted) {
  const std::lock_guard lock(mutex_);
  if (!anchorMediaTime_) {
    // Anchoring on a time that is not a number would leave every reader of
    // the shared clock with invalid times until the next re-anchor.
    if (!mediaTime.isNumeric() || !now.isNumeric()) return MediaTime::invalid();
    anchorLocked(mediaTime, now, false);
  } else if (videoPreroll_) {
    const double lead = ((*anchorHostTime_ - now) + (mediaTime - *anchorMediaTime_)).seconds();
    if (reanchorIfDrifted && std::abs(lead - targetLatency_) > kLargeOffset && mediaTime.isNumeric() &&
        now.isNumeric()) {
      anchorLocked(mediaTime, now, false);
    }
    videoPreroll_ = false;
  }
  return presentationLocked(mediaTime);
}

std::optional<platform::MediaTime> MediaPlaybackClock::anchoredHostTime(const MediaTime& mediaTime) const {
  const std::lock_guard lock(mutex_);
  if (!anchorMediaTime_ || !mediaTime.isNumeric()) return std::nullopt;
  return presentationLocked(mediaTime);
}

std::optional<platform::MediaTime> MediaPlaybackClock::mediaTime(const MediaTime& hostTime) const {
  const std::lock_guard lock(mutex_);
  if (!anchorMediaTime_) return std::nullopt;
  return *anchorMediaTime_ + (hostTime - *anchorHostTime_);
}

bool MediaPlaybackClock::isBeforeAnchor(const MediaTime& hostTime) const {
  const std::lock_guard lock(mutex_);
  return anchorHostTime_ && hostTime < *anchorHostTime_;
}

std::optional<MediaPlaybackClock::Anchor> MediaPlaybackClock::anchor() const {
  const std::lock_guard lock(mutex_);
  if (!anchorMediaTime_) return std::nullopt;
  return Anchor{*anchorMediaTime_, *anchorHostTime_};
}

bool MediaPlaybackClock::observeVideo(const MediaTime& m, const MediaTime& h) {
  if (!m.isNumeric() || !h.isNumeric()) return false;
  const std::lock_guard lock(mutex_);
  videoObserved_ = true;
  if (!anchorMediaTime_) anchorLocked(m, h, true);
  if (!lastVideoSample_) {
    lastVideoSample_ = Sample{m, h};
    return false;
  }

  const double mediaAdvance = (m - lastVideoSample_->mediaTime).seconds();
  const double arrivalAdvance = (h - lastVideoSample_->hostTime).seconds();
  // How much later than the anchor's arrival pattern this unit came.
  const double offset = ((h - *anchorHostTime_) - (m - *anchorMediaTime_)).seconds() + targetLatency_;

  bool reanchor = mediaAdvance < -kMediaJump;
  const bool jumped = arrivalAdvance >= 0 ? mediaAdvance - arrivalAdvance > kMediaJump : mediaAdvance > kMediaJump;
  if (jumped && offset < -kMediaJump) reanchor = true;
  if (!reanchor) {
    if (std::abs(offset) <= kLargeOffset) {
      offsetSample_.reset();
    } else {
      if (!offsetSample_ || std::abs(offsetSample_->offset - offset) > kOffsetSteadiness) {
        offsetSample_ = OffsetSample{m, offset};
      }
      if ((m - offsetSample_->mediaTime).seconds() >= kOffsetSettleTime) reanchor = true;
    }
  }
  if (reanchor) {
    anchorLocked(m, h, true);
    lastVideoSample_ = Sample{m, h};
    return true;
  }

  if (!(mediaAdvance > 0) || !(arrivalAdvance >= 0)) return false;
  lastVideoSample_ = Sample{m, h};

  if (videoPreroll_ && h < *anchorHostTime_) {
    // The first picture is not due yet: an earlier arrival pulls the start
    // earlier at once.
    if (offset < 0) anchorHostTime_ = *anchorHostTime_ + secondsToTime(offset);
    return false;
  }

  videoPreroll_ = false;
  const double step = std::min(mediaAdvance, kMaxFilterStep);
  const double error = std::clamp(offset, -kErrorClamp, kErrorClamp);
  filteredError_ += (error - filteredError_) * (1 - std::exp(-step / kFilterTimeConstant));
  const double correction = step * std::clamp(filteredError_ / kCorrectionTime, -kMaxSlewRate, kMaxSlewRate);
  anchorHostTime_ = *anchorHostTime_ + secondsToTime(correction);
  return false;
}

void MediaPlaybackClock::reanchor(const MediaTime& mediaTime, const MediaTime& hostTime) {
  const std::lock_guard lock(mutex_);
  epoch_ += 1;
  anchorMediaTime_ = mediaTime;
  anchorHostTime_ = hostTime;
  lastVideoSample_.reset();
  filteredError_ = 0;
  offsetSample_.reset();
}

void MediaPlaybackClock::reset() {
  const std::lock_guard lock(mutex_);
  anchorMediaTime_.reset();
  anchorHostTime_.reset();
  lastVideoSample_.reset();
  offsetSample_.reset();
  filteredError_ = 0;
  videoPreroll_ = false;
  videoObserved_ = false;
}

bool MediaPlaybackClock::videoObserved() const {
  const std::lock_guard lock(mutex_);
  return videoObserved_;
}

std::uint64_t MediaPlaybackClock::epoch() const {
  const std::lock_guard lock(mutex_);
  return epoch_;
}

double MediaPlaybackClock::filteredError() const {
  const std::lock_guard lock(mutex_);
  return filteredError_;
}

bool MediaPlaybackClock::inVideoPreroll() const {
  const std::lock_guard lock(mutex_);
  return videoPreroll_;
}

}  // namespace qel::media
