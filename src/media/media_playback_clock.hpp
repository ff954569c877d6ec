// The one playback clock of a pipeline: maps the sender's media timeline
// (pts) onto host time, so that picture, sound and external outputs present
// each media time at the same host time, `targetLatency` behind arrival.
//
// It holds one anchor pair (a media time and the host time it is presented
// at); the mapping has slope exactly 1 and only the anchor moves. Video
// arrivals steer it: the first anchors it, later ones slew it by at most
// 1 ms per second of media towards the arrival pattern, and it jumps
// (re-anchors, with a new epoch) only when the media timeline or the arrival
// delay changes for good.
//
// Host time is hostNow() of the clocks given at construction.
//
// Threads: any thread may call anything. One mutex guards the anchor, the
// samples and the flags; the clock calls nothing while holding it, so callers
// may hold their own locks (which rank below it) when they call in.
// targetLatency is immutable and read without the lock.
#pragma once

#include <cstdint>
#include <optional>

#include "media/media_lock_ranks.hpp"
#include "platform/media/media_time.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::media {

class MediaPlaybackClock {
 public:
  using MediaTime = platform::MediaTime;

  struct Anchor {
    MediaTime mediaTime;
    MediaTime hostTime;
  };

  // A negative or NaN latency counts as 0. `clocks` must outlive the clock.
  MediaPlaybackClock(double targetLatency, const platform::Clocks& clocks);
  MediaPlaybackClock(const MediaPlaybackClock&) = delete;
  MediaPlaybackClock& operator=(const MediaPlaybackClock&) = delete;

  double targetLatency() const { return targetLatency_; }
  MediaTime hostNow() const;

  // The host time at which media time `mediaTime` is presented. An
  // unanchored clock anchors here (mediaTime shown targetLatency after
  // `now`). The first query after a video-driven anchoring ends the preroll;
  // with `reanchorIfDrifted` it also re-anchors when the mapping puts
  // mediaTime more than 0.5 s away from targetLatency ahead of now.
  // A non-numeric time gives an invalid result and never anchors.
  MediaTime hostTime(const MediaTime& mediaTime, const MediaTime& now, bool reanchorIfDrifted = false);

  // The mapping, without ever anchoring: none while unanchored (or for a
  // non-numeric media time).
  std::optional<MediaTime> anchoredHostTime(const MediaTime& mediaTime) const;
  std::optional<MediaTime> mediaTime(const MediaTime& hostTime) const;
  bool isBeforeAnchor(const MediaTime& hostTime) const;
  std::optional<Anchor> anchor() const;

  // One video arrival: its pts and the host time its access unit came off the
  // network. True when it re-anchored the clock.
  bool observeVideo(const MediaTime& mediaTime, const MediaTime& hostTime);

  // Moves the anchor to exactly (mediaTime, hostTime), no latency added.
  void reanchor(const MediaTime& mediaTime, const MediaTime& hostTime);
  // Forgets the anchor and the samples; the epoch stays.
  void reset();

  bool videoObserved() const;
  // Changes (wrapping) whenever the mapping jumps.
  std::uint64_t epoch() const;
  // The low-pass filtered arrival drift, seconds (for statistics).
  double filteredError() const;
  bool inVideoPreroll() const;

 private:
  struct Sample {
    MediaTime mediaTime;
    MediaTime hostTime;
  };
  struct OffsetSample {
    MediaTime mediaTime;
    double offset = 0;
  };

  void anchorLocked(const MediaTime& mediaTime, const MediaTime& hostTime, bool preroll);
  MediaTime presentationLocked(const MediaTime& mediaTime) const;

  const double targetLatency_;
  const MediaTime targetLatencyTime_;
  const platform::Clocks& clocks_;

  mutable platform::OrderedMutex mutex_{lock_rank::kMediaPlaybackClock, "media playback clock"};
  // Guarded by mutex_; anchorMediaTime_ and anchorHostTime_ are present
  // together.
  std::optional<MediaTime> anchorMediaTime_;
  std::optional<MediaTime> anchorHostTime_;
  std::optional<Sample> lastVideoSample_;
  double filteredError_ = 0;
  std::optional<OffsetSample> offsetSample_;
  bool videoPreroll_ = false;
  bool videoObserved_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace qel::media
