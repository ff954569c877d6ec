// Decoded pictures between the decoder and the screen.
//
// The decode path puts each picture in with its pts; on every display
// refresh the player asks which picture to show for that refresh's target
// host time. The buffer turns the target into a media time through the
// shared playback clock, picks the newest picture that is due, drops what is
// late or in excess, holds a picture on screen for the right number of
// refreshes when the source is slower than the display, and re-anchors the
// clock when the buffered pictures no longer fit its mapping.
//
// Policies: displayTimed (the player's: video arrivals steer the clock,
// selection is locked to a display phase), synchronized (the clock is
// anchored by the first picture and pictures are shown one refresh at a time
// rather than skipped), latestFrame (always the newest, no clock).
//
// Threads: enqueue on the decode-output path, selection on the display
// tick's thread, flush and statistics from anywhere. One mutex guards the
// buffer; the clock's is taken inside it (caller's locks, then this one,
// then the clock's). A picture handed out has left the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/media_lock_ranks.hpp"
#include "media/media_playback_clock.hpp"
#include "media/source_frame_cadence.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::media {

enum class VideoPlayoutPolicy : std::uint8_t { synchronized, displayTimed, latestFrame };

class VideoPlayoutBuffer {
 public:
  using MediaTime = platform::MediaTime;
  using Picture = std::shared_ptr<platform::PixelBuffer>;

  struct Counters {
    std::uint64_t late = 0;     // dropped as late or skipped over
    std::uint64_t evicted = 0;  // dropped for capacity, re-anchoring or counted flushes
    friend bool operator==(const Counters&, const Counters&) = default;
  };

  // `maxBufferSize` below 1 is raised to 1: a buffer must hold the picture
  // it is given.
  VideoPlayoutBuffer(std::int64_t maxBufferSize, std::shared_ptr<MediaPlaybackClock> clock, VideoPlayoutPolicy policy,
                     double maxFutureLead);
  VideoPlayoutBuffer(const VideoPlayoutBuffer&) = delete;
  VideoPlayoutBuffer& operator=(const VideoPlayoutBuffer&) = delete;

  // One decoded picture with its pts; `arrivalHostTime` is when its access
  // unit came off the network (the clock's now when `useCurrentHostTime`).
  void enqueue(Picture picture, const MediaTime& pts, const MediaTime& arrivalHostTime,
               bool useCurrentHostTime = false);

  // The picture to show at the refresh presented at `targetHostTime`;
  // `displayInterval` is the refresh period in seconds when known.
  Picture frameForDisplay(const MediaTime& targetHostTime, std::optional<double> displayInterval);

  // Empties the buffer. Counted: the pictures count as evicted and the clock
  // forgets its anchor. Not counted: both counters return to 0.
  void flush(bool countAsEvicted);

  Counters counters() const;
  std::uint64_t totalDropped() const;
  std::optional<double> sourceFramesPerSecond() const;
  std::optional<MediaTime> lastPresentedTimestamp() const;
  std::int64_t bufferedFrameCount() const;
  VideoPlayoutPolicy policy() const { return policy_; }
  std::int64_t maxBufferSize() const { return maxBufferSize_; }
  const std::shared_ptr<MediaPlaybackClock>& playbackClock() const { return clock_; }

 private:
  struct BufferedFrame {
    Picture picture;
    MediaTime pts;
  };

  // The display refresh at `hostTime` shows `mediaTime`; later refreshes
  // advance the media time one-for-one with host time.
  struct DisplayPlayoutPhase {
    MediaTime hostTime;
    MediaTime mediaTime;
    double interval = 0;
  };

  void clearLocked();
  Picture takeLocked(std::size_t index);
  Picture latestFrameLocked();
  // The display-timed steps before selection; false when nothing is due yet.
  bool prepareDisplayTimedLocked(const MediaTime& target, std::optional<double> interval,
                                 const MediaPlaybackClock::Anchor& anchor, MediaTime& mediaTime);
  void applyDisplayPhaseLocked(const MediaTime& target, double interval, MediaTime& mediaTime);
  Picture nothingDueLocked(const MediaTime& target, const MediaPlaybackClock::Anchor& anchor,
                           const MediaTime& mediaTime);
  Picture displayTimedDueLocked(const MediaTime& target, std::optional<double> interval, std::size_t newestDue);
  Picture synchronizedDueLocked(std::size_t newestDue, const MediaTime& deadline,
                                const std::optional<MediaTime>& oldDeadline);

  const std::int64_t maxBufferSize_;
  const std::shared_ptr<MediaPlaybackClock> clock_;
  const VideoPlayoutPolicy policy_;
  const double maxFutureLead_;

  mutable platform::OrderedMutex mutex_{lock_rank::kVideoPlayoutBuffer, "video playout buffer"};
  // Guarded by mutex_:
  std::vector<BufferedFrame> buffer_;  // sorted by pts; equal pts keep arrival order
  MediaTime lastPresentedPts_ = MediaTime::zero();
  bool hasPresentedFrame_ = false;
  std::optional<MediaTime> previousDisplayDeadline_;
  bool evictedSincePresentation_ = false;
  std::uint64_t late_ = 0;
  std::uint64_t evicted_ = 0;
  SourceFrameCadence sourceCadence_;
  std::optional<DisplayPlayoutPhase> displayPhase_;
  std::optional<MediaTime> lastDisplayTarget_;
};

}  // namespace qel::media
