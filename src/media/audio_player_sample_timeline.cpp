#include "media/audio_player_sample_timeline.hpp"

#include <algorithm>

namespace qel::media {
namespace {

using platform::MediaTime;

// (time − origin) in frames at `rate`, halves away from zero.
std::optional<std::int64_t> sampleTimelineFrames(const MediaTime& time, const MediaTime& origin, std::int64_t rate) {
  const auto offset = time - origin;
  if (!offset.isNumeric()) return std::nullopt;
  const auto converted = offset.converted(static_cast<std::int32_t>(rate), MediaTime::Rounding::halfAwayFromZero);
  if (!converted) return std::nullopt;
  return converted->value;
}

}  // namespace

std::optional<AudioPlayerSampleTimeline::Placement> AudioPlayerSampleTimeline::place(const MediaTime& presentationTime,
                                                                                     std::int64_t frames,
                                                                                     std::int64_t sampleRate) {
  if (!presentationTime.isNumeric() || frames < 1 || sampleRate < 1 || sampleRate > 2'147'483'647) return std::nullopt;
  const auto rate = static_cast<std::int32_t>(sampleRate);

  MediaTime start = presentationTime;
  if (previousPacketPTS && packetEnd && presentationTime == *previousPacketPTS) start = *packetEnd;

  AudioPlayerSampleTimeline next = *this;
  bool didReset = false;
  if (next.packetEnd) {
    const double jump = (start - *next.packetEnd).seconds();
    if (jump > 0.5 || jump < -0.25) {
      next = AudioPlayerSampleTimeline{};
      didReset = true;
    }
  }
  MediaTime origin = next.origin.value_or(start);
  auto position = sampleTimelineFrames(start, origin, rate);
  if (!position) return std::nullopt;

  if (next.packetEnd) {
    if (const auto endPosition = sampleTimelineFrames(*next.packetEnd, origin, rate)) {
      const auto backlog = next.queuedEnd - std::max(*endPosition, *position);
      if (backlog >= 1) {
        origin = origin - MediaTime(backlog, rate);
        *position += backlog;
      }
    }
  }
  const auto newEnd = *position + frames;
  next.origin = origin;
  next.previousPacketPTS = presentationTime;
  const MediaTime endCandidate = start + MediaTime(frames, rate);
  if (!next.packetEnd || endCandidate > *next.packetEnd) next.packetEnd = endCandidate;

  Placement placement;
  placement.didReset = didReset;
  placement.gapFrames = std::max<std::int64_t>(*position - next.queuedEnd, 0);
  placement.overlapFrames = next.queuedEnd >= *position ? std::min(next.queuedEnd - *position, frames) : 0;
  next.queuedEnd = std::max(newEnd, next.queuedEnd);
  *this = next;
  return placement;
}

}  // namespace qel::media
