// The video frames of one external output, waiting for their deadlines.
//
// Each frame gets a host-time deadline from a local anchor (a pts paired
// with a host time) seeded from the shared playback clock. Frames whose lead
// leaves the window −0.25 s … min(frame duration × depth, 0.5 s) re-anchor
// the queue (late: the waiting frames are dropped; early: they are re-timed),
// but only when they advance the stream. The queue holds about 0.4 s of
// frames and never fewer than 12; a pts jump of more than 0.25 s back or
// 0.5 s forward starts it afresh.
//
// The frame duration is learnt from the pts steps and the source's rate.
// Sender timestamps that step by microseconds would make it tiny and the
// depth enormous, so depth and lead window count at least 1/240 s per frame
// (at most 96 frames).
//
// Threads: a plain value; ExternalVideoPlayout serialises access under its
// lock, and the clock's lock is taken inside.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/review_frame_reference.hpp"
#include "media/media_playback_clock.hpp"
#include "media/source_frame_cadence.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

class ExternalVideoFrameQueue {
 public:
  using MediaTime = platform::MediaTime;
  using Picture = std::shared_ptr<platform::PixelBuffer>;

  struct Anchor {
    MediaTime pts;
    MediaTime hostTime;
    friend bool operator==(const Anchor&, const Anchor&) = default;
  };

  struct Frame {
    Picture pixelBuffer;  // retained, never copied
    MediaTime pts;
    MediaTime deadline;  // host time: the anchor's host time + (pts − the anchor's pts)
    std::optional<core::ReviewFrameReference> reviewSource;  // passed through untouched
  };

  static constexpr double kInitialFrameDuration = 0.5;
  // The shortest frame duration the depth and the lead window count with.
  static constexpr double kShortestCountedFrameDuration = 1.0 / 240.0;

  explicit ExternalVideoFrameQueue(std::shared_ptr<MediaPlaybackClock> clock);

  // Offers one frame at host time `now`; a rejected frame is dropped.
  void enqueue(Picture pixelBuffer, const MediaTime& pts, const MediaTime& now,
               std::optional<core::ReviewFrameReference> reviewSource);
  // The newest frame due at `now`, taking it and every older one out; none
  // when nothing is due or the newest due frame is more than 0.25 s late.
  std::optional<Frame> nextDue(const MediaTime& now);
  // Empty, unanchored, frame duration and rate estimate started afresh.
  void reset();

  const std::vector<Frame>& frames() const { return frames_; }
  const std::optional<Anchor>& anchor() const { return anchor_; }
  const std::optional<MediaTime>& latestPts() const { return latestPts_; }
  const std::optional<MediaTime>& deliveredPts() const { return deliveredPts_; }
  double frameDuration() const { return frameDuration_; }
  // max(12, ⌈0.4 s ÷ frame duration⌉), the duration floored as said above.
  std::size_t depth() const;
  // The upper end of the accepted lead window, seconds.
  double upperLead() const;

 private:
  double countedFrameDuration() const;
  // Steps of enqueue(): false when the frame is dropped.
  bool placeWithAnchor(const MediaTime& pts, const MediaTime& now, MediaTime& deadline);
  void insert(Frame frame, const MediaTime& now);

  std::shared_ptr<MediaPlaybackClock> clock_;
  double frameDuration_ = kInitialFrameDuration;
  SourceFrameCadence cadence_;
  std::vector<Frame> frames_;  // ascending pts, no two equal
  std::optional<MediaTime> latestPts_;
  std::optional<MediaTime> deliveredPts_;
  std::optional<Anchor> anchor_;
};

}  // namespace qel::media
