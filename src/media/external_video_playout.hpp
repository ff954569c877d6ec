// Paced playout of decoded video (and optionally audio) to one external
// output, independent of the on-screen renderer.
//
// Frames and blocks wait in their queues (external_video_frame_queue.hpp,
// external_audio_frame_queue.hpp) for host-time deadlines derived from the
// shared playback clock. One one-shot timer per queue, on the playout's own
// serial loop, fires at the earliest deadline and hands out at most one frame
// or block, which the delivery callback receives outside the lock.
//
// A playout runs from creation until stop(); after that every call is
// ignored and nothing more is delivered. stop() called on one of the
// playout's own loops (from a delivery callback) returns without waiting,
// since waiting there would wait on itself or on the other loop's callback
// doing the same; from any other thread it returns only once no delivery is
// in flight.
//
// Threads: every public member may be called from any thread. One mutex
// guards both queues, the stopped flag and the timers; it ranks after the
// caller's locks and before the playback clock's. Timer handlers hold the
// playout weakly. A video and an audio delivery may run at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/captured_audio_samples.hpp"
#include "core/review_frame_reference.hpp"
#include "media/external_audio_frame_queue.hpp"
#include "media/external_video_frame_queue.hpp"
#include "media/media_lock_ranks.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/timer_queue.hpp"

namespace qel::media {

class ExternalVideoPlayout : public std::enable_shared_from_this<ExternalVideoPlayout> {
 public:
  using MediaTime = platform::MediaTime;
  using Picture = std::shared_ptr<platform::PixelBuffer>;
  using VideoDelivery =
      std::function<void(Picture pixelBuffer, MediaTime pts, std::optional<core::ReviewFrameReference> reviewSource)>;
  using AudioDelivery = std::function<void(core::CapturedAudioSamples samples, MediaTime pts)>;

  // On queues of its own: "com.qel.media.external-video" and, with an audio
  // callback, "com.qel.media.external-audio". An empty `deliverAudio` means
  // video only. The audio delay is clamped to 0 … 500 ms (not finite: 0).
  static std::shared_ptr<ExternalVideoPlayout> create(std::shared_ptr<MediaPlaybackClock> clock,
                                                      AudioDelivery deliverAudio, VideoDelivery deliver,
                                                      double audioDelayMilliseconds);
  // On given loops, whose clocks must be the playback clock's (tests pass
  // ManualExecutors, possibly one for both).
  static std::shared_ptr<ExternalVideoPlayout> create(std::shared_ptr<MediaPlaybackClock> clock,
                                                      AudioDelivery deliverAudio, VideoDelivery deliver,
                                                      double audioDelayMilliseconds, platform::RunLoop& videoLoop,
                                                      platform::RunLoop& audioLoop);
  ~ExternalVideoPlayout();

  ExternalVideoPlayout(const ExternalVideoPlayout&) = delete;
  ExternalVideoPlayout& operator=(const ExternalVideoPlayout&) = delete;

  void enqueue(Picture pixelBuffer, const MediaTime& pts,
               std::optional<core::ReviewFrameReference> reviewSource = std::nullopt);
  void enqueueAudio(core::CapturedAudioSamples samples);
  void setAudioDelay(double milliseconds);
  void stop();

 private:
  struct PrivateTag {};

 public:
  ExternalVideoPlayout(PrivateTag, std::shared_ptr<MediaPlaybackClock> clock, AudioDelivery deliverAudio,
                       VideoDelivery deliver, double audioDelayMilliseconds,
                       std::unique_ptr<platform::SerialQueue> ownVideo, std::unique_ptr<platform::SerialQueue> ownAudio,
                       platform::RunLoop& videoLoop, platform::RunLoop* audioLoop);

 private:
  void scheduleVideoTimerLocked(const MediaTime& now);
  void scheduleAudioTimerLocked(const MediaTime& now);
  void fireVideoTimer();
  void fireAudioTimer();

  const std::shared_ptr<MediaPlaybackClock> clock_;
  // Queues of its own, when it was not given loops; declared before the
  // references to them.
  const std::unique_ptr<platform::SerialQueue> ownVideo_;
  const std::unique_ptr<platform::SerialQueue> ownAudio_;
  platform::RunLoop& videoLoop_;
  platform::RunLoop* const audioLoop_;  // present exactly when there is an audio callback
  const VideoDelivery deliver_;
  const AudioDelivery deliverAudio_;

  platform::OrderedMutex mutex_{lock_rank::kExternalVideoPlayout, "external video playout"};
  // All fields below are guarded by mutex_.
  platform::TimerHandle videoTimer_;  // none armed: "never"
  platform::TimerHandle audioTimer_;
  ExternalVideoFrameQueue frames_;
  ExternalAudioFrameQueue audioFrames_;
  bool stopped_ = false;
};

}  // namespace qel::media
