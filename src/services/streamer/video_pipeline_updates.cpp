// How a run follows the session: encoder updates, reconfiguration with a
// fallback on trial, encoder confirmations, errors and losses, and stalls.
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/runtime/log.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "services/streamer/video_pipeline_run.hpp"

namespace qel::services {

namespace {

// Widens the encoder's variant: the visitor wraps whichever cause is held, so each alternative of
// VideoEncoderError must also convert to VideoPipelineError.
VideoPipelineError pipelineErrorOf(const codecs::VideoEncoderError& error) {
  return std::visit([](const auto& cause) { return VideoPipelineError{cause}; }, error);
}

}  // namespace

// Capture thread. False when the run was found cancelled: the iteration ends.
bool VideoPipeline::applyUpdate(const std::shared_ptr<Run>& run, const core::EncoderUpdate& update) {
  std::shared_ptr<Encoding> encoder;
  {
    const std::lock_guard lock(run->condition);
    if (const auto* bitrate = std::get_if<core::EncoderUpdate::Bitrate>(&update.value)) {
      // A configuration still waiting to be built takes the new rate at once, so the encoder made
      // from it starts there; the cap is copied only if that configuration has a gain.
      if (run->pendingConfig) {
        run->pendingConfig->bitrate = bitrate->bitrate;
        if (bitrate->averageCap && run->pendingConfig->averageBitrateGain) {
          run->pendingConfig->averageBitrateCap = bitrate->averageCap;
        }
      }
      // Kept apart from run->config, which this update leaves alone; a stall rebuild and a
      // restored fallback both read the rate from here.
      run->appliedBitrate = bitrate->bitrate;
      // An older replay left in place would reach the encoder after this update and undo it.
      run->replayBitrate.reset();
      // The replacement may already be under construction with an older rate; the reconfigure loop
      // compares this one when it installs the encoder.
      if (run->reconfiguring) run->lateBitrate = bitrate->bitrate;
    }
    encoder = run->encoder;
    if (run->cancelled) return false;
  }
  std::visit(
      [&](const auto& change) {
        using Change = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<Change, core::EncoderUpdate::Bitrate>) {
          encoder->updateBitrate(change.bitrate, change.averageCap);
        } else if constexpr (std::is_same_v<Change, core::EncoderUpdate::Configure>) {
          scheduleReconfiguration(change.config, run, std::nullopt);
        } else {
          encoder->requestKeyframe();
        }
      },
      update.value);
  return true;
}

bool VideoPipeline::scheduleReconfiguration(const core::VideoEncoderConfig& config, const std::shared_ptr<Run>& run,
                                            const std::optional<Recovery>& recovery) {
  {
    const std::lock_guard lock(run->condition);
    if (run->cancelled) return false;
    if (recovery) {
      // Everything is checked again under the lock, because since the stall was measured the
      // encoder may have been replaced, delivered a frame or been given a new configuration.
      if (recovery->encoder != run->encoder || run->pendingConfig || run->reconfiguring ||
          run->isRecoveryBlocked(recovery->encoder) || !(recovery->encoder->stallDuration() >= recovery->threshold)) {
        return false;
      }
    }
    // There is one pending place, so the newest request wins; a plain configuration also clears
    // the recovery target of a rebuild not yet taken.
    run->pendingConfig = config;
    run->recoveryTarget = recovery ? recovery->encoder : nullptr;
    if (run->reconfiguring) return true;  // the running loop takes it
    run->reconfiguring = true;
    // Entered before posting, so the run's work cannot count as empty while the task is queued;
    // the task leaves on both of its paths.
    run->work.enter();
  }
  reconfigureQueue_.post([weakSelf = weak_from_this(), run] {
    const auto self = weakSelf.lock();
    if (!self) {
      run->work.leave();
      return;
    }
    self->reconfigureLoop(run);
  });
  return true;
}

// On the reconfigure queue; at most one per run at a time.
void VideoPipeline::reconfigureLoop(const std::shared_ptr<Run>& run) {
  std::unique_lock lock(run->condition);
  // The condition is held at the top of every turn and at every exit from the loop, and released
  // only around building, reporting and closing encoders.
  while (!run->cancelled) {
    if (!run->pendingConfig) break;
    auto config = *std::exchange(run->pendingConfig, std::nullopt);
    const auto target = std::exchange(run->recoveryTarget, nullptr);
    // A rate that arrived before this point is already in the configuration just taken.
    run->lateBitrate.reset();
    lock.unlock();

    auto encoder = encoderFactory_(config);
    wireEncoder(encoder, run, config);
    if (auto started = encoder->start(); !started) {
      encoder->invalidate();
      lock.lock();
      // The stalled encoder stays in place and still looks stalled, so without this block the
      // capture thread would ask for another rebuild after its next frame.
      if (target && !run->pendingConfig) run->blockRecovery(target);
      if (run->cancelled) break;
      lock.unlock();
      logger_->error("Encoder reconfiguration failed: {}", started.error().description());
      reportError(started.error());
      lock.lock();
      continue;
    }

    lock.lock();
    // The finished encoder is thrown away unseen if the run ended, a newer configuration waits, or
    // the stalled encoder it was to replace is no longer current.
    if (run->cancelled || run->pendingConfig || (target && target != run->encoder)) {
      lock.unlock();
      encoder->invalidate();
      lock.lock();
      continue;
    }
    // Example: built for 4,000,000 while an update to 2,500,000 went to the old encoder; the
    // configuration now says 2,500,000 and the capture thread replays that rate to the new
    // encoder.
    if (run->lateBitrate && *run->lateBitrate != config.bitrate) {
      config.bitrate = *run->lateBitrate;
      run->replayBitrate = *run->lateBitrate;
    }
    run->lateBitrate.reset();
    auto old = run->encoder;
    // Only a confirmed encoder is worth falling back to. If A is confirmed, B is on trial and C
    // arrives, A remains the fallback and B is closed.
    const bool keepsFallback = !target && !run->fallback && run->observedConfig;
    if (keepsFallback) run->fallback = Run::Fallback{old, run->config, run->observedConfig};
    run->encoder = encoder;
    run->config = config;
    // A frame of the old encoder still waiting is discarded, and the new
    // encoder's first frame that passes is a keyframe.
    run->slot->clear();
    run->slot->beginAwaitingKeyframe();
    // A rebuilt encoder that never delivers must not trigger one rebuild after another.
    if (target) run->blockRecovery(encoder);
    if (!keepsFallback) run->work.enter();
    lock.unlock();
    encoder->requestKeyframe();
    if (!keepsFallback && old) {
      videoPipelineUtilityQueue().post([run, old] {
        old->invalidate();
        run->work.leave();
      });
    } else if (!keepsFallback) {
      run->work.leave();
    }
    lock.lock();
  }
  // Cleared in the same locked stretch that found nothing pending, so a concurrent request is
  // either taken by this loop or posts a new one.
  run->reconfiguring = false;
  lock.unlock();
  run->work.leave();
}

void VideoPipeline::handleConfigurationApplied(const std::shared_ptr<Run>& run,
                                               const std::shared_ptr<Encoding>& encoder,
                                               const core::VideoEncoderConfig& config,
                                               const codecs::EncoderOutputObservation& observation) {
  std::shared_ptr<Encoding> fallback;
  {
    const std::lock_guard lock(run->condition);
    // A late confirmation from an encoder already replaced must not end the trial of its
    // successor.
    if (run->cancelled || run->encoder != encoder) return;
    if (run->fallback) fallback = run->fallback->encoder;
    run->observedConfig = config;
    run->config = config;
    run->fallback.reset();
    if (fallback) run->work.enter();
  }
  if (fallback) {
    reconfigureQueue_.post([run, fallback] {
      fallback->invalidate();
      run->work.leave();
    });
  }
  ConfigurationAppliedHandler handler;
  {
    // Taken only after the run's condition is released, as the lock order demands; a retired run
    // leaves encoderConfig_ untouched.
    const std::lock_guard state(stateLock_);
    if (run_ == run) encoderConfig_ = config;
    handler = onConfigurationApplied_;
  }
  if (handler) handler(config, observation);
}

void VideoPipeline::handleEncoderError(const std::shared_ptr<Run>& run, const std::shared_ptr<Encoding>& encoder,
                                       const codecs::VideoEncoderError& error) {
  std::shared_ptr<Encoding> failed;
  {
    const std::lock_guard lock(run->condition);
    if (run->cancelled || run->encoder != encoder) return;
    // Without a fallback the current encoder stays and the error is only reported.
    if (run->fallback) {
      failed = run->encoder;
      auto restored = *std::exchange(run->fallback, std::nullopt);
      run->encoder = restored.encoder;
      run->config = restored.config;
      run->observedConfig = restored.observed;
      run->slot->clear();
      run->slot->beginAwaitingKeyframe();
      run->encoder->requestKeyframe();
      // The fallback missed the rates sent during the trial: if it ran at 6,000,000 and 2,000,000
      // was asked since, it resumes with 2,000,000, replayed by the capture thread.
      if (run->appliedBitrate) {
        run->config.bitrate = *run->appliedBitrate;
        run->replayBitrate = *run->appliedBitrate;
      }
      run->work.enter();
    }
  }
  if (failed) {
    logger_->warn("Replacement encoder failed; resuming with the previous one");
    reconfigureQueue_.post([run, failed] {
      failed->invalidate();
      run->work.leave();
    });
  }
  reportError(pipelineErrorOf(error));
}

void VideoPipeline::handleEncodedLoss(Run& run, const std::shared_ptr<Encoding>& encoder) {
  const std::lock_guard lock(run.condition);
  if (run.cancelled || run.encoder != encoder) return;
  // Later frames may depend on the lost one, so the slot waits for a keyframe, and one is
  // requested under the same lock.
  run.slot->beginAwaitingKeyframe();
  encoder->requestKeyframe();
}

// Capture thread, after each submitted frame. `config` and `appliedBitrate`
// as read before the capture.
void VideoPipeline::checkForStall(const std::shared_ptr<Run>& run, const std::shared_ptr<Encoding>& encoder,
                                  core::VideoEncoderConfig config, std::optional<std::int64_t> appliedBitrate) {
  // Ten frame intervals, but no less than the policy's silence: with the default 2 seconds, 30 fps
  // gives 2 s and 2 fps gives 5 s.
  const double threshold = std::max(10.0 / config.frameRate, policy_.encoderSilence);
  if (!(encoder->stallDuration() >= threshold)) return;
  // The configuration may still hold the rate from before the last bitrate update, and the rebuild
  // would otherwise return to it.
  if (appliedBitrate) config.bitrate = *appliedBitrate;
  if (scheduleReconfiguration(config, run, Recovery{encoder, threshold})) {
    logger_->warn("Encoder output stalled for {} ms; rebuilding", static_cast<std::int64_t>(threshold * 1000));
  }
}

}  // namespace qel::services
