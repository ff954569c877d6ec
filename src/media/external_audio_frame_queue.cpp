#include "media/external_audio_frame_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace qel::media {

namespace {

constexpr std::int32_t kExternalAudioDelayTimescale = 1'000'000;
constexpr double kExternalAudioLongestDelayMs = 500.0;
constexpr std::int64_t kExternalAudioBytesPerSample = 4;
// Due blocks later than this are dropped.
constexpr platform::MediaTime kExternalAudioLatestDelivery{50, 1000};

platform::MediaTime externalAudioDelayOf(double milliseconds) {
  const double clamped = std::clamp(milliseconds, 0.0, kExternalAudioLongestDelayMs);
  return platform::MediaTime::fromSeconds(clamped / 1000.0, kExternalAudioDelayTimescale);
}

}  // namespace

ExternalAudioFrameQueue::ExternalAudioFrameQueue(std::shared_ptr<MediaPlaybackClock> clock, double delayMilliseconds)
    : clock_(std::move(clock)),
      delay_(std::isfinite(delayMilliseconds) ? externalAudioDelayOf(delayMilliseconds)
                                              : platform::MediaTime(0, kExternalAudioDelayTimescale)) {}

void ExternalAudioFrameQueue::setDelay(double milliseconds) {
  if (std::isfinite(milliseconds)) delay_ = externalAudioDelayOf(milliseconds);
}

void ExternalAudioFrameQueue::clear() {
  blocks_.clear();
  previousPacket_.reset();
}

void ExternalAudioFrameQueue::enqueue(core::CapturedAudioSamples samples, const MediaTime& now,
                                      const std::optional<Anchor>& videoAnchor) {
  if (!samples.timestamp.isNumeric() || samples.channelCount <= 0 || samples.sampleRate < 1 ||
      samples.sampleRate > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  const auto bytes = static_cast<std::int64_t>(core::byteCount(samples.data));
  const std::int64_t frames = bytes / kExternalAudioBytesPerSample / samples.channelCount;
  if (frames <= 0) return;

  const MediaTime start =
      previousPacket_ && previousPacket_->pts == samples.timestamp ? previousPacket_->end : samples.timestamp;
  const MediaTime end = start + MediaTime(frames, static_cast<std::int32_t>(samples.sampleRate));
  previousPacket_ = Packet{samples.timestamp, end};

  // Audio ahead of any video starts the shared clock.
  if (!videoAnchor && (!clock_->anchor() || !start.isNumeric())) (void)clock_->hostTime(start, now);

  const auto at = std::ranges::upper_bound(blocks_, start, {}, &Block::pts);
  blocks_.insert(at, Block{std::move(samples), start});
  if (blocks_.size() > kMostBlocks) blocks_.pop_front();
}

std::optional<platform::MediaTime> ExternalAudioFrameQueue::hostTime(const MediaTime& pts,
                                                                     const std::optional<Anchor>& videoAnchor) const {
  std::optional<MediaTime> host;
  if (videoAnchor) {
    host = videoAnchor->hostTime + (pts - videoAnchor->pts);
  } else {
    host = clock_->anchoredHostTime(pts);
  }
  if (!host) return std::nullopt;
  return *host + delay_;
}

std::optional<platform::MediaTime> ExternalAudioFrameQueue::nextBlockHostTime(
    const std::optional<Anchor>& videoAnchor) const {
  if (blocks_.empty()) return std::nullopt;
  return hostTime(blocks_.front().pts, videoAnchor);
}

std::optional<double> ExternalAudioFrameQueue::timeUntilNextBlock(const MediaTime& now,
                                                                  const std::optional<Anchor>& videoAnchor) const {
  const auto host = nextBlockHostTime(videoAnchor);
  if (!host) return std::nullopt;
  const double seconds = (*host - now).seconds();
  // A time that cannot be measured is looked at again within a second, as a
  // far one is.
  if (std::isnan(seconds)) return 1.0;
  return std::max(std::min(seconds, 1.0), 0.0);
}

std::optional<ExternalAudioFrameQueue::Block> ExternalAudioFrameQueue::nextDue(
    const MediaTime& now, const std::optional<Anchor>& videoAnchor) {
  while (!blocks_.empty()) {
    const auto host = hostTime(blocks_.front().pts, videoAnchor);
    if (!host || *host > now) return std::nullopt;
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    if (now - *host <= kExternalAudioLatestDelivery) {
      block.pts = block.pts + delay_;
      return block;
    }
  }
  return std::nullopt;
}

}  // namespace qel::media
