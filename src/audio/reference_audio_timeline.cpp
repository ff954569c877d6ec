#include "audio/reference_audio_timeline.hpp"

#include <algorithm>
#include <limits>

#include "audio/interleaved_pcm.hpp"
#include "audio/timeline_arithmetic.hpp"

namespace qel::audio {

using platform::MediaTime;
using Rounding = MediaTime::Rounding;
namespace arith = timeline_arithmetic;

namespace {

bool isPositiveFrameDuration(const MediaTime& duration) { return duration.isNumeric() && duration.value > 0; }

// A time on the frame grid at or after it: converted to the duration's scale
// rounding up, then raised to the next multiple of the duration.
MediaTime frameCeiling(const MediaTime& time, const MediaTime& frameDuration) {
  const auto scaled = time.converted(frameDuration.timescale, Rounding::towardPositiveInfinity);
  if (!scaled) return time;
  const std::int64_t remainder = scaled->value % frameDuration.value;
  MediaTime result = *scaled;
  if (remainder > 0) {
    result = result + MediaTime(frameDuration.value - remainder, frameDuration.timescale);
  } else if (remainder < 0) {
    result = result + MediaTime(-remainder, frameDuration.timescale);
  }
  return result;
}

bool jumpsFrom(const MediaTime& pts, const MediaTime& latest) {
  const double seconds = (pts - latest).seconds();
  return seconds < -0.25 || seconds > 0.5;
}

}  // namespace

void ReferenceAudioTimeline::setVideoOrigin(std::optional<MediaTime> origin) {
  if (videoOrigin_ && origin && *origin > *videoOrigin_) {
    audioFade_ = AudioFade{scheduledAudioEnd_, lastAudioFrame_};
  } else {
    audioFade_.reset();
  }
  videoOrigin_ = origin;
}

void ReferenceAudioTimeline::noteVideo(const MediaTime& pts) {
  if (!pts.isNumeric()) return;
  if (!videoOrigin_) {
    setVideoOrigin(pts);
    audioFade_.reset();
  }
  if (!latestVideoPTS_ || pts >= *latestVideoPTS_) latestVideoPTS_ = pts;
}

bool ReferenceAudioTimeline::needsReset(const MediaTime& videoPTS) const {
  return latestVideoPTS_ && jumpsFrom(videoPTS, *latestVideoPTS_);
}

MediaTime ReferenceAudioTimeline::reanchor(const MediaTime& pts, const MediaTime& hardware,
                                           const MediaTime& frameDuration, const MediaTime& extraLead,
                                           const MediaTime& nextFrameTime, bool honourNextFrame, bool discontinuity) {
  MediaTime target = frameCeiling(hardware + extraLead + frameDuration + frameDuration, frameDuration);
  if (honourNextFrame && nextFrameTime.isNumeric()) target = MediaTime::maximum(target, nextFrameTime);
  setVideoOrigin(pts - target);
  if (discontinuity) latestVideoPTS_.reset();
  return target;
}

MediaTime ReferenceAudioTimeline::videoStreamTime(const MediaTime& pts, std::optional<MediaTime> hardwareTime,
                                                  const MediaTime& frameDuration, bool bypassPacing,
                                                  bool checkContinuity, const MediaTime& minimumStreamTime,
                                                  const MediaTime& nextFrameTime, const MediaTime& extraLead) {
  MediaTime floor = minimumStreamTime;
  if (nextFrameTime.isNumeric() && nextFrameTime >= floor) floor = nextFrameTime;

  MediaTime stream;
  if (!videoOrigin_) {
    if (extraLead > MediaTime::zero() && !bypassPacing && isPositiveFrameDuration(frameDuration)) {
      floor = MediaTime::maximum(floor, frameCeiling(extraLead, frameDuration));
    }
    stream = floor;
  } else {
    stream = pts - *videoOrigin_;
  }
  const bool discontinuity = checkContinuity && latestVideoPTS_ && jumpsFrom(pts, *latestVideoPTS_);

  const bool unpaced = !hardwareTime || !hardwareTime->isNumeric() || bypassPacing ||
                       !isPositiveFrameDuration(frameDuration) || (!videoOrigin_ && !checkContinuity);
  if (unpaced) {
    excessLeadSince_.reset();
    if (discontinuity || (!videoOrigin_ && floor != MediaTime::zero())) {
      setVideoOrigin(pts - floor);
      latestVideoPTS_.reset();
      return floor;
    }
    return stream;
  }

  const MediaTime h = *hardwareTime;
  const MediaTime d = frameDuration;
  const MediaTime& c = extraLead;
  const bool late = stream < h + d + c;
  if (!videoOrigin_) {
    excessLeadSince_.reset();
    if (discontinuity || late) return reanchor(pts, h, d, c, nextFrameTime, true, discontinuity);
    return stream;
  }

  const bool tooEarly = stream > h + c + d.multipliedByRatio(4, 1);
  if (discontinuity) {
    excessLeadSince_.reset();
    return reanchor(pts, h, d, c, nextFrameTime, !tooEarly, discontinuity);
  }
  if (tooEarly) {
    excessLeadSince_.reset();
    return reanchor(pts, h, d, c, nextFrameTime, false, discontinuity);
  }
  if (stream >= h + c + d.multipliedByRatio(3, 1)) {
    // An excess lead is tolerated for six frame durations, then the origin
    // moves one frame later: one frame less lead, and the fade is armed.
    const MediaTime since = MediaTime::minimum(h, excessLeadSince_.value_or(h));
    if (h - since >= d.multipliedByRatio(6, 1) || stream > h + d.multipliedByRatio(6, 1)) {
      excessLeadSince_.reset();
      setVideoOrigin(*videoOrigin_ + d);
      return pts - *videoOrigin_;
    }
    excessLeadSince_ = since;
    return stream;
  }
  excessLeadSince_.reset();
  if (late) return reanchor(pts, h, d, c, nextFrameTime, true, discontinuity);
  return stream;
}

bool ReferenceAudioTimeline::shouldReanchor(std::optional<MediaTime> candidate, std::optional<MediaTime> frameDuration,
                                            bool force) const {
  if (force) return true;
  if (!candidate || !videoOrigin_ || !frameDuration || !isPositiveFrameDuration(*frameDuration)) return false;
  if (*videoOrigin_ > *candidate) return *videoOrigin_ > *candidate + *frameDuration;
  return *candidate - *videoOrigin_ >= frameDuration->multipliedByRatio(5, 2);
}

std::optional<ReferenceAudioTimeline::Placement> ReferenceAudioTimeline::placement(
    const MediaTime& pts, std::int64_t sampleRate, std::int64_t frameCount, std::optional<MediaTime> hardwareTime,
    double delayMilliseconds) const {
  if (!videoOrigin_ || !latestVideoPTS_ || !pts.isNumeric()) return std::nullopt;
  if (sampleRate < 1 || sampleRate > std::numeric_limits<std::int32_t>::max() || frameCount <= 0) return std::nullopt;
  const auto rate = static_cast<std::int32_t>(sampleRate);
  const bool hasHardware = hardwareTime && hardwareTime->isNumeric();
  const double seconds = (pts - *latestVideoPTS_).seconds();
  if (hasHardware ? seconds < -1.0 : !(seconds >= -1.0 && seconds <= 1.0)) return std::nullopt;

  const auto offset = (pts - *videoOrigin_).converted(rate, Rounding::halfAwayFromZero);
  const auto delay = arith::delayFrames(sampleRate, delayMilliseconds);
  if (!offset || !delay) return std::nullopt;
  const auto start = arith::checkedAdd(offset->value, *delay);
  const auto end = start ? arith::checkedAdd(*start, frameCount) : std::nullopt;
  if (!end) return std::nullopt;

  std::int64_t first = std::max<std::int64_t>(scheduledAudioEnd_, *start);
  if (hasHardware) {
    const auto playhead = hardwareTime->converted(rate, Rounding::towardPositiveInfinity);
    if (!playhead) return std::nullopt;
    first = std::max(first, playhead->value);
    if (first >= *end) return std::nullopt;
    // Audio is never placed more than 3 s past the playhead.
    if (MediaTime(*end, rate) > *hardwareTime + MediaTime(3, 1)) return std::nullopt;
  } else {
    first = std::max<std::int64_t>(first, 0);
    if (first >= *end) return std::nullopt;
  }
  const auto trim = arith::checkedSub(first, *start);
  if (!trim) return std::nullopt;
  return Placement{first, *trim, *end - first};
}

std::vector<std::uint8_t> ReferenceAudioTimeline::trimmedPCM(std::span<const std::uint8_t> samples,
                                                             const Placement& placement, int channels,
                                                             std::int64_t sampleRate) const {
  if (sampleRate <= 0 || channels <= 0) return {};
  const std::size_t frameBytes = static_cast<std::size_t>(channels) * 4;
  const auto frames = static_cast<std::int64_t>(samples.size() / frameBytes);
  if (samples.size() < frameBytes || placement.leadingFramesToTrim < 0 || frames < placement.leadingFramesToTrim) {
    return {};
  }
  const auto kept = samples.subspan(static_cast<std::size_t>(placement.leadingFramesToTrim) * frameBytes);
  std::vector<std::uint8_t> pcm(kept.begin(), kept.end());

  // After an origin move the new audio fades in from the last frame sent
  // over what is left of a 5 ms window.
  const std::int64_t fadeFrames = sampleRate / 200;
  if (audioFade_ && audioFade_->lastFrame.size() == frameBytes) {
    const auto progress = arith::checkedSub(placement.streamTime, audioFade_->start);
    if (progress && *progress >= 0 && *progress < fadeFrames) {
      InterleavedPCM::writeSplice(pcm, audioFade_->lastFrame, 0, 1, channels, fadeFrames, *progress, pcm, frameBytes);
    }
  }
  return pcm;
}

void ReferenceAudioTimeline::noteAudioScheduled(const Placement& placement, std::span<const std::uint8_t> lastFrame) {
  scheduledAudioEnd_ =
      arith::checkedAdd(placement.streamTime, placement.frameCount).value_or(std::numeric_limits<std::int64_t>::max());
  lastAudioFrame_.assign(lastFrame.begin(), lastFrame.end());
}

void ReferenceAudioTimeline::resetAudio() {
  scheduledAudioEnd_ = 0;
  audioFade_.reset();
  lastAudioFrame_.clear();
}

}  // namespace qel::audio
