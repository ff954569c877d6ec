#include "audio/player_output_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/interleaved_pcm.hpp"
#include "audio/timeline_arithmetic.hpp"

namespace qel::audio {

using platform::MediaTime;
using Rounding = MediaTime::Rounding;
namespace arith = timeline_arithmetic;

namespace {

bool isPositiveDuration(const MediaTime& duration) { return duration.isNumeric() && duration.value > 0; }

bool isNumeric(const std::optional<MediaTime>& time) { return time && time->isNumeric(); }

}  // namespace

MediaTime PlayerOutputTimeline::roundToFrame(const MediaTime& time, const MediaTime& frameDuration) {
  if (!frameDuration.isNumeric() || frameDuration.value == 0) return time;
  const auto scaled = time.converted(frameDuration.timescale, Rounding::halfAwayFromZero);
  if (!scaled) return time;
  const std::int64_t remainder = scaled->value % frameDuration.value;
  MediaTime result(scaled->value - remainder, frameDuration.timescale);
  if (frameDuration.value - remainder <= remainder) result = result + frameDuration;
  return result;
}

MediaTime PlayerOutputTimeline::referencePTS(std::optional<MediaTime> hardwareTime) const {
  MediaTime reference = *latestVideoPTS_;
  if (audioOrigin_ && isNumeric(hardwareTime)) {
    reference = MediaTime::maximum(reference, *audioOrigin_ + *hardwareTime);
  }
  return reference;
}

bool PlayerOutputTimeline::shouldReorigin(const MediaTime& videoPTS, std::optional<MediaTime> hardwareTime) const {
  if (!latestVideoPTS_) return false;
  if ((videoPTS - *latestVideoPTS_).seconds() < -0.25) return true;
  return (videoPTS - referencePTS(hardwareTime)).seconds() > 0.5;
}

MediaTime PlayerOutputTimeline::reorigin(const MediaTime& videoPTS, const MediaTime& nextFrameTime,
                                         std::optional<MediaTime> hardwareTime, const MediaTime& frameDuration) {
  MediaTime start = nextFrameTime.isNumeric() ? nextFrameTime : MediaTime::zero();
  if (isNumeric(hardwareTime) && isPositiveDuration(frameDuration)) {
    // At least two frames ahead of the playhead, never before the next free slot.
    const MediaTime candidate = roundToFrame(*hardwareTime + frameDuration + frameDuration, frameDuration);
    if (candidate >= start) start = candidate;
  }
  videoOrigin_ = videoPTS - start;

  audioOrigin_.reset();
  latestVideoPTS_.reset();
  firstLateHardwareTime_.reset();
  scheduledAudioOrigin_.reset();
  scheduledAudioEnd_ = 0;
  spliceTail_.reset();
  pendingAudio_.clear();
  pendingFrames_ = 0;
  unfinishedWrite_.reset();
  return start;
}

std::optional<MediaTime> PlayerOutputTimeline::videoStreamTime(const MediaTime& pts,
                                                               std::optional<MediaTime> hardwareTime,
                                                               const MediaTime& frameDuration, bool bypassPacing) {
  MediaTime origin = pts;
  if (videoOrigin_) {
    origin = *videoOrigin_;
  } else {
    bypassPacing = true;
  }
  const MediaTime stream = pts - origin;
  if (bypassPacing || !isNumeric(hardwareTime) || !isPositiveDuration(frameDuration)) {
    firstLateHardwareTime_.reset();
    return stream;
  }
  const MediaTime hardware = *hardwareTime;
  const MediaTime twoFrames = frameDuration + frameDuration;
  const MediaTime earliest = roundToFrame(hardware + twoFrames, frameDuration);
  const MediaTime lead = stream - hardware;

  if (lead < frameDuration) {
    // Frames are dropped while the output has been behind for less than the
    // limit; after that the stream jumps to two frames ahead of the playhead.
    const MediaTime limit = MediaTime::maximum(frameDuration.multipliedByRatio(6, 1), MediaTime(100, 1000));
    const MediaTime first = firstLateHardwareTime_.value_or(hardware);
    if (hardware - first >= limit) {
      firstLateHardwareTime_.reset();
      videoOrigin_ = pts - earliest;
      return earliest;
    }
    firstLateHardwareTime_ = first;
    return std::nullopt;
  }

  firstLateHardwareTime_.reset();
  if (lead >= frameDuration.multipliedByRatio(5, 1)) {
    const auto excess = (lead - twoFrames).converted(frameDuration.timescale, Rounding::towardZero);
    if (!excess) return stream;
    const std::int64_t whole = excess->value - excess->value % frameDuration.value;
    const MediaTime candidate = roundToFrame(stream - MediaTime(whole, frameDuration.timescale), frameDuration);
    const MediaTime target = MediaTime::maximum(candidate, earliest);
    videoOrigin_ = pts - target;
    return target;
  }
  return stream;
}

void PlayerOutputTimeline::noteVideoScheduled(const MediaTime& pts, const MediaTime& streamTime,
                                              const MediaTime& frameDuration) {
  if (!pts.isNumeric() || !streamTime.isNumeric() || streamTime < MediaTime::zero()) return;
  if (!frameDuration.isNumeric() || frameDuration.value < 1) return;
  const MediaTime rounded = roundToFrame(streamTime, frameDuration);
  if (!(audioOrigin_ && videoOrigin_ && *audioOrigin_ == *videoOrigin_)) audioOrigin_ = pts - rounded;
  videoOrigin_ = audioOrigin_;
  videoFrameDuration_ = frameDuration;
  latestVideoPTS_ = pts;
}

std::optional<PlayerOutputTimeline::Placement> PlayerOutputTimeline::placement(const MediaTime& pts,
                                                                               std::int64_t sampleRate,
                                                                               std::int64_t frameCount,
                                                                               std::optional<MediaTime> hardwareTime,
                                                                               double delayMilliseconds) const {
  if (!audioOrigin_ || !latestVideoPTS_ || !pts.isNumeric()) return std::nullopt;
  if (sampleRate < 1 || sampleRate > 2147483647 || frameCount <= 0) return std::nullopt;
  if (std::abs((pts - referencePTS(hardwareTime)).seconds()) > 1.0) return std::nullopt;
  const auto offset =
      (pts - *audioOrigin_).converted(static_cast<std::int32_t>(sampleRate), Rounding::halfAwayFromZero);
  if (!offset) return std::nullopt;
  const auto delay = arith::delayFrames(sampleRate, delayMilliseconds);
  if (!delay) return std::nullopt;
  const auto start = arith::checkedAdd(offset->value, *delay);
  if (!start) return std::nullopt;
  const auto end = arith::checkedAdd(*start, frameCount);
  if (!end) return std::nullopt;
  const std::int64_t first = std::max(scheduledAudioEnd_, *start);
  if (first >= *end) return std::nullopt;
  const auto trim = arith::checkedSub(first, *start);
  if (!trim) return std::nullopt;
  return Placement{first, *trim, *end - first};
}

std::optional<std::int64_t> PlayerOutputTimeline::blockStart(const MediaTime& pts, double delayMilliseconds) const {
  const auto offset = (pts - *audioOrigin_).converted(kOutputRate, Rounding::halfAwayFromZero);
  if (!offset) return std::nullopt;
  const auto delay = arith::delayFrames(kOutputRate, delayMilliseconds);
  if (!delay) return std::nullopt;
  return arith::checkedAdd(offset->value, *delay);
}

std::expected<void, std::error_code> PlayerOutputTimeline::scheduleAudio(
    const core::SharedBytes& samples, const MediaTime& pts, int channels, std::optional<std::uint32_t> layout,
    double delayMilliseconds, const MediaTime& hardwareTime, const WriteCallback& write) {
  if (channels < 1) return {};
  const std::size_t bytesPerFrame = static_cast<std::size_t>(channels) * 4;
  const std::size_t byteCount = core::byteCount(samples);
  if (byteCount % bytesPerFrame != 0 || !audioOrigin_) return {};

  // Acceptance.
  const auto frames = static_cast<std::int64_t>(byteCount / bytesPerFrame);
  if (latestVideoPTS_ && pts.isNumeric() && frames > 0 &&
      std::abs((pts - referencePTS(hardwareTime)).seconds()) <= 1.0) {
    const auto start = blockStart(pts, delayMilliseconds);
    const auto end = start ? arith::checkedAdd(*start, frames) : std::nullopt;
    if (end && *end > std::max(scheduledAudioEnd_, *start)) {
      pendingAudio_.push_back(AudioBlock{samples, pts, channels, layout, delayMilliseconds});
      pendingFrames_ += frames;
      boundPendingAudio();
    }
  }

  // Flush, also when the block was dropped.
  std::int64_t playhead = 0;
  if (const auto scaled = hardwareTime.converted(kOutputRate, Rounding::towardPositiveInfinity)) {
    playhead = std::max<std::int64_t>(scaled->value, 0);
  }
  for (;;) {
    while (!unfinishedWrite_) {
      if (pendingAudio_.empty()) return {};
      AudioBlock block = std::move(pendingAudio_.front());
      pendingAudio_.pop_front();
      pendingFrames_ -=
          static_cast<std::int64_t>(core::byteCount(block.samples) / (static_cast<std::size_t>(block.channels) * 4));
      unfinishedWrite_ = makeWrite(block, *audioOrigin_, hardwareTime);
    }
    AudioWrite& w = *unfinishedWrite_;
    const std::size_t frameBytes = static_cast<std::size_t>(w.channels) * 4;
    std::int64_t available = static_cast<std::int64_t>(w.pcm.size / frameBytes);
    // Audio whose position the playhead has already passed is never written.
    const auto behind = arith::checkedSub(playhead, w.start);
    const std::int64_t skip = behind ? std::clamp<std::int64_t>(*behind, 0, available) : 0;
    w.pcm.dropFront(static_cast<std::size_t>(skip) * frameBytes);
    w.start += skip;
    available -= skip;
    if (available == 0) {
      unfinishedWrite_.reset();
      continue;
    }

    const auto result = write(w.pcm.view(), available, w.start, w.channels, w.layout);
    if (!result) return std::unexpected(result.error());
    const std::int64_t accepted = std::clamp<std::int64_t>(*result, 0, available);
    if (accepted > 0) {
      scheduledAudioEnd_ = w.start + accepted;
      if (w.programmeStart < w.start + accepted) scheduledAudioOrigin_ = w.origin;
      const std::int64_t tailFrames = std::min(accepted, kSpliceTailFrames);
      PcmSlice tail = w.pcm;
      tail.dropFront(static_cast<std::size_t>(accepted - tailFrames) * frameBytes);
      tail.size = static_cast<std::size_t>(tailFrames) * frameBytes;
      spliceTail_ = SpliceTail{std::move(tail), w.channels};
    }
    w.pcm.dropFront(static_cast<std::size_t>(accepted) * frameBytes);
    w.start += accepted;
    if (accepted == available) {
      unfinishedWrite_.reset();
      continue;
    }
    return {};  // the output is full for now
  }
}

void PlayerOutputTimeline::boundPendingAudio() {
  while (pendingFrames_ > kPendingAudioLimitFrames && !pendingAudio_.empty()) {
    const AudioBlock& oldest = pendingAudio_.front();
    pendingFrames_ -=
        static_cast<std::int64_t>(core::byteCount(oldest.samples) / (static_cast<std::size_t>(oldest.channels) * 4));
    pendingAudio_.pop_front();
    ++droppedPendingBlocks_;
  }
}

std::optional<PlayerOutputTimeline::AudioWrite> PlayerOutputTimeline::makeWrite(
    const AudioBlock& block, const MediaTime& origin, std::optional<MediaTime> hardwareTime) const {
  const std::size_t frameBytes = static_cast<std::size_t>(block.channels) * 4;
  const auto frames = static_cast<std::int64_t>(core::byteCount(block.samples) / frameBytes);
  if (!audioOrigin_ || !latestVideoPTS_ || !block.pts.isNumeric() || frames < 1) return std::nullopt;
  if (std::abs((block.pts - referencePTS(hardwareTime)).seconds()) > 1.0) return std::nullopt;
  const auto start = blockStart(block.pts, block.delayMilliseconds);
  if (!start) return std::nullopt;
  const auto end = arith::checkedAdd(*start, frames);
  if (!end) return std::nullopt;
  const std::int64_t first = std::max(scheduledAudioEnd_, *start);
  if (*end <= first) return std::nullopt;
  const std::int64_t trim = first - *start;  // 0 ≤ trim < frames
  const std::int64_t count = *end - first;
  PcmSlice pcm = PcmSlice::whole(block.samples);
  // Overlap with audio already scheduled is cut from the front.
  pcm.dropFront(static_cast<std::size_t>(trim) * frameBytes);

  const std::int64_t gap = first - scheduledAudioEnd_;
  bool splice = scheduledAudioOrigin_ && *scheduledAudioOrigin_ != origin && spliceTail_ &&
                spliceTail_->channels == block.channels && spliceTail_->pcm.size > 0;
  if (splice && gap != 0) {
    const auto limit =
        videoFrameDuration_.multipliedByRatio(3, 1).converted(kOutputRate, Rounding::towardPositiveInfinity);
    splice = origin < *scheduledAudioOrigin_ && limit && gap <= limit->value;
  }
  if (!splice) return AudioWrite{std::move(pcm), first, first, origin, block.channels, block.layout};

  // The gap (at most three video frames here) plays the tail backwards and
  // forwards; the first new frames fade in from the tail's last frame.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(gap) * frameBytes);
  const auto source = pcm.view();
  buffer.insert(buffer.end(), source.begin(), source.end());
  const auto fade = std::min(count, kSpliceTailFrames);
  const auto tailFrames = static_cast<std::int64_t>(spliceTail_->pcm.size / frameBytes);
  InterleavedPCM::writeSplice(buffer, spliceTail_->pcm.view(), gap, tailFrames, block.channels, fade, 0, source,
                              frameBytes);
  return AudioWrite{PcmSlice::whole(core::makeSharedBytes(std::move(buffer))),
                    scheduledAudioEnd_,
                    first,
                    origin,
                    block.channels,
                    block.layout};
}

}  // namespace qel::audio
