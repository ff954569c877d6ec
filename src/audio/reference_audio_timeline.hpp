// A simpler alignment model for an output that takes video at stream times
// and audio at sample positions: one video origin that audio follows
// directly, video lead held between one and three frame durations above an
// extra lead and corrected one frame at a time, a 5 ms fade-in from the last
// frame sent when the origin moves later, and audio bounded to 3 s past the
// output's playhead. The caller writes the audio itself and reports back.
//
// Threads: a plain value with no lock; its owner serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/media_time.hpp"

namespace qel::audio {

class ReferenceAudioTimeline {
 public:
  using MediaTime = platform::MediaTime;

  struct Placement {
    std::int64_t streamTime = 0;
    std::int64_t leadingFramesToTrim = 0;
    std::int64_t frameCount = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  struct AudioFade {
    std::int64_t start = 0;
    std::vector<std::uint8_t> lastFrame;
    friend bool operator==(const AudioFade&, const AudioFade&) = default;
  };

  ReferenceAudioTimeline() = default;

  void noteVideo(const MediaTime& pts);
  bool needsReset(const MediaTime& videoPTS) const;
  MediaTime videoStreamTime(const MediaTime& pts, std::optional<MediaTime> hardwareTime, const MediaTime& frameDuration,
                            bool bypassPacing, bool checkContinuity, const MediaTime& minimumStreamTime,
                            const MediaTime& nextFrameTime, const MediaTime& extraLead);
  bool shouldReanchor(std::optional<MediaTime> candidate, std::optional<MediaTime> frameDuration, bool force) const;
  std::optional<Placement> placement(const MediaTime& pts, std::int64_t sampleRate, std::int64_t frameCount,
                                     std::optional<MediaTime> hardwareTime, double delayMilliseconds) const;
  // The block's samples (interleaved Float32) cut to the placement, with any
  // pending fade-in applied.
  std::vector<std::uint8_t> trimmedPCM(std::span<const std::uint8_t> samples, const Placement& placement, int channels,
                                       std::int64_t sampleRate) const;
  void noteAudioScheduled(const Placement& placement, std::span<const std::uint8_t> lastFrame);
  void resetAudio();

  std::optional<MediaTime> videoOrigin() const { return videoOrigin_; }
  std::optional<MediaTime> latestVideoPTS() const { return latestVideoPTS_; }
  std::optional<MediaTime> excessLeadSince() const { return excessLeadSince_; }
  std::int64_t scheduledAudioEnd() const { return scheduledAudioEnd_; }
  const std::optional<AudioFade>& audioFade() const { return audioFade_; }

 private:
  // Every move of the origin goes through here: a move later arms a fade-in
  // from the last frame sent; anything else disarms it.
  void setVideoOrigin(std::optional<MediaTime> origin);
  MediaTime reanchor(const MediaTime& pts, const MediaTime& hardware, const MediaTime& frameDuration,
                     const MediaTime& extraLead, const MediaTime& nextFrameTime, bool honourNextFrame,
                     bool discontinuity);

  std::optional<MediaTime> videoOrigin_;
  std::optional<MediaTime> latestVideoPTS_;
  std::optional<MediaTime> excessLeadSince_;
  std::int64_t scheduledAudioEnd_ = 0;
  std::vector<std::uint8_t> lastAudioFrame_;
  std::optional<AudioFade> audioFade_;
};

}  // namespace qel::audio
