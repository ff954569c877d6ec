#include "media/external_video_playout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <utility>

#include "media/host_time.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::media {

namespace {

// Returns once everything posted to `loop` before it has run, so that no
// delivery started before the call is still in flight. A loop that is
// shutting down drops the marker job, which releases the wait as well.
void drainExternalPlayoutLoop(platform::RunLoop& loop) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  loop.post([done = std::move(done)] { done->set_value(); });
  finished.wait();
}

// The wait until host time `due`, from `now` (a host time in nanoseconds).
// Host times mix timescales (nanoseconds, the sender's pts), so `due` may
// lie a fraction of a nanosecond after `now` while their difference rounds to
// zero: the wait is measured to `due` rounded up to whole nanoseconds, so that
// a fire never comes before its deadline and finds nothing due.
platform::Duration externalPlayoutWait(const platform::MediaTime& due, const platform::MediaTime& now,
                                       platform::Duration longest) {
  if (due.isNegativeInfinity()) return platform::Duration::zero();
  if (!due.isNumeric()) return longest;
  const auto dueNs = due.converted(kHostTimescale, platform::MediaTime::Rounding::towardPositiveInfinity);
  const auto nowNs = now.converted(kHostTimescale, platform::MediaTime::Rounding::towardNegativeInfinity);
  std::int64_t wait = 0;
  if (!dueNs || !nowNs || __builtin_sub_overflow(dueNs->value, nowNs->value, &wait)) {
    return due > now ? longest : platform::Duration::zero();
  }
  return std::clamp(platform::Duration(wait), platform::Duration::zero(), longest);
}

}  // namespace

std::shared_ptr<ExternalVideoPlayout> ExternalVideoPlayout::create(std::shared_ptr<MediaPlaybackClock> clock,
                                                                   AudioDelivery deliverAudio, VideoDelivery deliver,
                                                                   double audioDelayMilliseconds) {
  auto video = std::make_unique<platform::SerialQueue>("com.qel.media.external-video", "external-video");
  std::unique_ptr<platform::SerialQueue> audio;
  if (deliverAudio) audio = std::make_unique<platform::SerialQueue>("com.qel.media.external-audio", "external-audio");
  auto& videoLoop = *video;
  auto* audioLoop = audio.get();
  return std::make_shared<ExternalVideoPlayout>(PrivateTag{}, std::move(clock), std::move(deliverAudio),
                                                std::move(deliver), audioDelayMilliseconds, std::move(video),
                                                std::move(audio), videoLoop, audioLoop);
}

std::shared_ptr<ExternalVideoPlayout> ExternalVideoPlayout::create(std::shared_ptr<MediaPlaybackClock> clock,
                                                                   AudioDelivery deliverAudio, VideoDelivery deliver,
                                                                   double audioDelayMilliseconds,
                                                                   platform::RunLoop& videoLoop,
                                                                   platform::RunLoop& audioLoop) {
  auto* audio = deliverAudio ? &audioLoop : nullptr;
  return std::make_shared<ExternalVideoPlayout>(PrivateTag{}, std::move(clock), std::move(deliverAudio),
                                                std::move(deliver), audioDelayMilliseconds, nullptr, nullptr, videoLoop,
                                                audio);
}

ExternalVideoPlayout::ExternalVideoPlayout(PrivateTag, std::shared_ptr<MediaPlaybackClock> clock,
                                           AudioDelivery deliverAudio, VideoDelivery deliver,
                                           double audioDelayMilliseconds,
                                           std::unique_ptr<platform::SerialQueue> ownVideo,
                                           std::unique_ptr<platform::SerialQueue> ownAudio,
                                           platform::RunLoop& videoLoop, platform::RunLoop* audioLoop)
    : clock_(std::move(clock)),
      ownVideo_(std::move(ownVideo)),
      ownAudio_(std::move(ownAudio)),
      videoLoop_(videoLoop),
      audioLoop_(audioLoop),
      deliver_(std::move(deliver)),
      deliverAudio_(std::move(deliverAudio)),
      frames_(clock_),
      audioFrames_(clock_, audioDelayMilliseconds) {}

ExternalVideoPlayout::~ExternalVideoPlayout() {
  std::lock_guard lock(mutex_);
  videoTimer_.cancel();
  audioTimer_.cancel();
}

void ExternalVideoPlayout::enqueue(Picture pixelBuffer, const MediaTime& pts,
                                   std::optional<core::ReviewFrameReference> reviewSource) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const auto now = clock_->hostNow();
  const auto anchorBefore = frames_.anchor();
  frames_.enqueue(std::move(pixelBuffer), pts, now, std::move(reviewSource));
  scheduleVideoTimerLocked(now);
  // Audio follows the video anchor: a new one moves every block's host time.
  if (frames_.anchor() != anchorBefore) scheduleAudioTimerLocked(now);
}

void ExternalVideoPlayout::enqueueAudio(core::CapturedAudioSamples samples) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !audioLoop_) return;
  const auto now = clock_->hostNow();
  audioFrames_.enqueue(std::move(samples), now, frames_.anchor());
  scheduleAudioTimerLocked(now);
}

void ExternalVideoPlayout::setAudioDelay(double milliseconds) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !audioLoop_) return;
  audioFrames_.setDelay(milliseconds);
  scheduleAudioTimerLocked(clock_->hostNow());
}

void ExternalVideoPlayout::stop() {
  // On one of its own loops a wait would be on this very delivery, or on the
  // other loop's delivery that may be stopping here too: stop without it.
  const bool onOwnLoop = videoLoop_.isCurrent() || (audioLoop_ && audioLoop_->isCurrent());
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    frames_.reset();
    audioFrames_.clear();
    videoTimer_.cancel();
    audioTimer_.cancel();
  }
  if (onOwnLoop) return;
  drainExternalPlayoutLoop(videoLoop_);
  if (audioLoop_) drainExternalPlayoutLoop(*audioLoop_);
}

void ExternalVideoPlayout::scheduleVideoTimerLocked(const MediaTime& now) {
  videoTimer_.cancel();
  if (frames_.frames().empty()) return;
  const auto wait = externalPlayoutWait(frames_.frames().front().deadline, now, platform::Duration::max());
  videoTimer_ = videoLoop_.after(wait, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->fireVideoTimer();
  });
}

void ExternalVideoPlayout::scheduleAudioTimerLocked(const MediaTime& now) {
  if (!audioLoop_) return;
  audioTimer_.cancel();
  // timeUntilNextBlock()'s rule (at most a second, never negative), measured
  // exactly.
  const auto due = audioFrames_.nextBlockHostTime(frames_.anchor());
  if (!due) return;
  audioTimer_ = audioLoop_->after(externalPlayoutWait(*due, now, std::chrono::seconds(1)), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->fireAudioTimer();
  });
}

void ExternalVideoPlayout::fireVideoTimer() {
  std::optional<ExternalVideoFrameQueue::Frame> frame;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const auto now = clock_->hostNow();
    frame = frames_.nextDue(now);
    scheduleVideoTimerLocked(now);
  }
  if (frame) deliver_(std::move(frame->pixelBuffer), frame->pts, std::move(frame->reviewSource));
}

void ExternalVideoPlayout::fireAudioTimer() {
  std::optional<ExternalAudioFrameQueue::Block> block;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const auto now = clock_->hostNow();
    block = audioFrames_.nextDue(now, frames_.anchor());
    scheduleAudioTimerLocked(now);
  }
  if (block) deliverAudio_(std::move(block->samples), block->pts);
}

}  // namespace qel::media
