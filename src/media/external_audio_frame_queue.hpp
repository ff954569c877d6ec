// The audio blocks of one external output, waiting for their host times.
//
// A block's host time comes from the video queue's anchor when there is one,
// else from the playback clock, plus the output's audio delay (0 … 0.5 s).
// Audio that arrives before any video anchors the clock. Blocks stamped with
// the time of the previous block are laid end to end after it. At most 512
// blocks wait; a block found more than 50 ms late is dropped.
//
// Samples count as interleaved 4-byte values whatever the block's declared
// format: frames = byte count ÷ 4 ÷ channel count.
//
// Threads: a plain value; ExternalVideoPlayout serialises access under its
// lock, and the clock's lock is taken inside.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "core/captured_audio_samples.hpp"
#include "media/external_video_frame_queue.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/media/media_time.hpp"

namespace qel::media {

class ExternalAudioFrameQueue {
 public:
  using MediaTime = platform::MediaTime;
  using Anchor = ExternalVideoFrameQueue::Anchor;

  struct Block {
    core::CapturedAudioSamples samples;
    MediaTime pts;  // where the block starts on the media timeline
  };

  static constexpr std::size_t kMostBlocks = 512;

  // The delay in milliseconds is clamped to 0 … 500; a value that is not
  // finite gives 0.
  ExternalAudioFrameQueue(std::shared_ptr<MediaPlaybackClock> clock, double delayMilliseconds);

  // Offers one block at host time `now`; a malformed block is dropped.
  void enqueue(core::CapturedAudioSamples samples, const MediaTime& now, const std::optional<Anchor>& videoAnchor);
  // The host time a block at `pts` is due at, delay included; none when
  // neither the video anchor nor the clock can place it.
  std::optional<MediaTime> hostTime(const MediaTime& pts, const std::optional<Anchor>& videoAnchor) const;
  // Seconds until the first block is due, 0 … 1; none without a placeable
  // first block.
  std::optional<double> timeUntilNextBlock(const MediaTime& now, const std::optional<Anchor>& videoAnchor) const;
  // The host time of the first block, as hostTime() gives it.
  std::optional<MediaTime> nextBlockHostTime(const std::optional<Anchor>& videoAnchor) const;
  // The first due block, its pts moved by the delay; due blocks more than
  // 50 ms late are dropped on the way.
  std::optional<Block> nextDue(const MediaTime& now, const std::optional<Anchor>& videoAnchor);

  // A finite value replaces the delay (clamped as at creation); any other
  // leaves it.
  void setDelay(double milliseconds);
  // No blocks and no previous packet; the delay stays.
  void clear();

  const std::deque<Block>& blocks() const { return blocks_; }
  const MediaTime& delay() const { return delay_; }

 private:
  struct Packet {
    MediaTime pts;
    MediaTime end;
  };

  std::shared_ptr<MediaPlaybackClock> clock_;
  std::deque<Block> blocks_;  // ascending pts; equal ones in arrival order
  std::optional<Packet> previousPacket_;
  MediaTime delay_;
};

}  // namespace qel::media
