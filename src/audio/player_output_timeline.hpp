// Keeps video and audio aligned on an output whose clock runs on its own
// (the DeckLink output): video frames go at stream times in the output's
// video time scale, audio at frame positions of a 48 kHz timeline.
//
// The timeline keeps the origins that map source pts to stream time, picks
// where each video frame goes, places audio behind what is already
// scheduled, trims overlaps, smooths the seam when the origin moves, and
// feeds the output through a write callback that may take less than it is
// offered.
//
// Threads: a plain value with no lock; its owner serialises every call. The
// write callback runs inside scheduleAudio and must not call back in.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "audio/pcm_slice.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::audio {

class PlayerOutputTimeline {
 public:
  using MediaTime = platform::MediaTime;

  // Output positions run at this rate, whatever rate a placement is asked at.
  static constexpr std::int32_t kOutputRate = 48000;
  // Frames of the last accepted audio kept for smoothing the next seam.
  static constexpr std::int64_t kSpliceTailFrames = 240;
  // Accepted audio waiting for the output is held to 2 s at 48 kHz: an output
  // that stops taking audio while video runs on must not grow it forever.
  static constexpr std::int64_t kPendingAudioLimitFrames = 2 * kOutputRate;

  struct Placement {
    std::int64_t streamTime = 0;  // position of the first frame
    std::int64_t leadingFramesToTrim = 0;
    std::int64_t frameCount = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
  };

  // Schedules `frameCount` frames at 48 kHz position `streamTime` on the
  // output; answers how many frames the output took, or fails.
  using WriteCallback = std::function<std::expected<std::int64_t, std::error_code>(
      std::span<const std::uint8_t> pcm, std::int64_t frameCount, std::int64_t streamTime, int channels,
      std::optional<std::uint32_t> layout)>;

  PlayerOutputTimeline() = default;

  bool shouldReorigin(const MediaTime& videoPTS, std::optional<MediaTime> hardwareTime) const;
  MediaTime reorigin(const MediaTime& videoPTS, const MediaTime& nextFrameTime, std::optional<MediaTime> hardwareTime,
                     const MediaTime& frameDuration);
  std::optional<MediaTime> videoStreamTime(const MediaTime& pts, std::optional<MediaTime> hardwareTime,
                                           const MediaTime& frameDuration, bool bypassPacing);
  void noteVideoScheduled(const MediaTime& pts, const MediaTime& streamTime, const MediaTime& frameDuration);
  std::optional<Placement> placement(const MediaTime& pts, std::int64_t sampleRate, std::int64_t frameCount,
                                     std::optional<MediaTime> hardwareTime, double delayMilliseconds) const;
  // Accepts one block (interleaved Float32 at 48 kHz) and writes as much
  // pending audio as the output takes; the callback's failure comes out
  // unchanged and the write stays pending for the next call.
  std::expected<void, std::error_code> scheduleAudio(const core::SharedBytes& samples, const MediaTime& pts,
                                                     int channels, std::optional<std::uint32_t> layout,
                                                     double delayMilliseconds, const MediaTime& hardwareTime,
                                                     const WriteCallback& write);

  // Forgets the audio kept for smoothing the next seam, and nothing else:
  // audio of another configuration must not be blended into the next block.
  void clearSpliceTail() { spliceTail_.reset(); }

  // A time rounded to whole frame durations: to the nearest multiple for
  // positive times (ties up), toward zero for negative ones.
  static MediaTime roundToFrame(const MediaTime& time, const MediaTime& frameDuration);

  std::optional<MediaTime> videoOrigin() const { return videoOrigin_; }
  std::optional<MediaTime> audioOrigin() const { return audioOrigin_; }
  std::optional<MediaTime> latestVideoPTS() const { return latestVideoPTS_; }
  MediaTime videoFrameDuration() const { return videoFrameDuration_; }
  std::int64_t scheduledAudioEnd() const { return scheduledAudioEnd_; }
  std::size_t pendingBlockCount() const { return pendingAudio_.size(); }
  bool hasSpliceTail() const { return spliceTail_.has_value(); }
  bool hasUnfinishedWrite() const { return unfinishedWrite_.has_value(); }
  // Accepted blocks dropped because the pending audio passed its bound.
  std::uint64_t droppedPendingBlocks() const { return droppedPendingBlocks_; }

 private:
  struct AudioBlock {
    core::SharedBytes samples;
    MediaTime pts;
    int channels = 0;
    std::optional<std::uint32_t> layout;
    double delayMilliseconds = 0;
  };
  struct AudioWrite {
    PcmSlice pcm;
    std::int64_t start = 0;
    std::int64_t programmeStart = 0;
    MediaTime origin;
    int channels = 0;
    std::optional<std::uint32_t> layout;
  };
  struct SpliceTail {
    PcmSlice pcm;  // a sub-range of audio already written, never a copy
    int channels = 0;
  };

  MediaTime referencePTS(std::optional<MediaTime> hardwareTime) const;
  std::optional<std::int64_t> blockStart(const MediaTime& pts, double delayMilliseconds) const;
  std::optional<AudioWrite> makeWrite(const AudioBlock& block, const MediaTime& origin,
                                      std::optional<MediaTime> hardwareTime) const;
  void boundPendingAudio();

  std::optional<MediaTime> videoOrigin_;
  std::optional<MediaTime> audioOrigin_;
  std::optional<MediaTime> latestVideoPTS_;
  std::optional<MediaTime> firstLateHardwareTime_;
  MediaTime videoFrameDuration_ = MediaTime::invalid();
  std::int64_t scheduledAudioEnd_ = 0;
  std::optional<MediaTime> scheduledAudioOrigin_;
  std::optional<SpliceTail> spliceTail_;
  std::deque<AudioBlock> pendingAudio_;
  std::int64_t pendingFrames_ = 0;
  std::optional<AudioWrite> unfinishedWrite_;
  std::uint64_t droppedPendingBlocks_ = 0;
};

}  // namespace qel::audio
