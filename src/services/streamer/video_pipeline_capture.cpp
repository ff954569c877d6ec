// A run's capture thread: apply the encoder updates, respect back-pressure
// (waiting instead of dropping for a source that keeps every picture), pull
// at most one picture, encode it, check for a stall, pace; and restart a
// source that stops delivering. A source that keeps every picture sets its
// own pace: its next picture is asked for as soon as the slot and the
// encoder have room for it.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/runtime/log.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "services/streamer/video_pipeline_run.hpp"

namespace qel::services {

namespace {

// Linux cuts thread names at 15 bytes: "qel.capture-encode".
constexpr const char* kCaptureThreadName = "qel.capture-enc";
// While an encoder is being replaced, capture waits in steps this long.
constexpr double kReconfigurePollSeconds = 0.005;
// Between polls of a source that gave nothing, and after a repeated frame.
constexpr double kMissPollSeconds = 0.001;
// Between polls of a source that is still warming up.
constexpr double kWarmupPollSeconds = 0.05;
// A still picture is encoded again at most this often.
constexpr double kRepeatIntervalSeconds = 1;
// The longest back-pressure wait for the slot to empty.
constexpr double kSlotWaitSeconds = 0.002;

}  // namespace

// The thread's own state; nothing else reads it.
struct VideoPipeline::CaptureState {
  CapturePacing pacing;
  std::int64_t consecutiveMisses = 0;
  bool sawFrame = false;  // never reset
  double warmupDeadline = 0;
  std::optional<std::uint64_t> lastTimestampUs;
  std::optional<double> lastRepeat;  // none: the distant past
};

double VideoPipeline::uptimeSeconds() const {
  return std::chrono::duration<double>(clocks_.monotonicNow().time_since_epoch()).count();
}

void VideoPipeline::sleepOnRun(Run& run, double seconds) {
  if (!(seconds > 0)) return;
  std::unique_lock lock(run.condition);
  if (run.cancelled) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             platform::durationFromSeconds(std::min(seconds, 1e6)));
  run.changed.wait_until(lock, deadline, [&] { return run.cancelled; });
}

void VideoPipeline::captureThreadMain(std::shared_ptr<Run> run, std::weak_ptr<VideoPipeline> pipeline) {
  ::pthread_setname_np(::pthread_self(), kCaptureThreadName);
  if (auto self = pipeline.lock()) {
    CaptureState state;
    state.warmupDeadline = self->uptimeSeconds() + self->policy_.warmup;
    while (!self->isCancelled(*run)) self->captureEncodeLoop(run, state);
  }
  run->work.leave();
}

void VideoPipeline::captureEncodeLoop(const std::shared_ptr<Run>& run, CaptureState& state) {
  // 1. Updates, drained only by the current run.
  std::vector<core::EncoderUpdate> updates;
  {
    const std::lock_guard lock(stateLock_);
    if (run_ == run) {
      encoderUpdateChannel_->drain([&](const core::EncoderUpdate& update) { updates.push_back(update); });
    }
  }
  {
    std::optional<std::int64_t> replay;
    std::shared_ptr<Encoding> encoder;
    {
      const std::lock_guard lock(run->condition);
      replay = std::exchange(run->replayBitrate, std::nullopt);
      encoder = run->encoder;
    }
    if (replay) encoder->updateBitrate(*replay, std::nullopt);
  }
  for (const auto& update : updates) {
    if (!applyUpdate(run, update)) return;
  }

  // 2. No capture while an encoder is being replaced.
  core::VideoEncoderConfig config;
  std::shared_ptr<Encoding> encoder;
  std::optional<std::int64_t> appliedBitrate;
  bool reconfiguring = false;
  {
    const std::lock_guard lock(run->condition);
    config = run->config;
    encoder = run->encoder;
    appliedBitrate = run->appliedBitrate;
    reconfiguring = run->reconfiguring;
  }
  if (reconfiguring) {
    sleepOnRun(*run, kReconfigurePollSeconds);
    return;
  }
  const double frameRate = config.frameRate;
  const auto pace = [&](double iterationStart) {
    sleepOnRun(*run, nextCaptureDelay(frameRate, iterationStart, uptimeSeconds(), state.pacing));
  };

  // 3. Back-pressure: one frame in flight between encoder and sender.
  const double iterationStart = uptimeSeconds();
  const bool slotEmpty = run->slot->waitUntilEmpty(std::min(0.1 / frameRate, kSlotWaitSeconds));
  if (isCancelled(*run)) return;
  DropQuery shouldDrop;
  {
    const std::lock_guard lock(stateLock_);
    shouldDrop = shouldDropBeforeEncode_;
  }
  const bool senderDrop = shouldDrop && shouldDrop();
  if (run->keepsEveryPicture && (!slotEmpty || senderDrop || !encoder->hasRoomForFrame())) {
    // A picture taken now would be dropped by the encoder or overwritten
    // in the slot: capture waits (the schedule keeps its place) while the
    // stall watch goes on.
    checkForStall(run, encoder, config, appliedBitrate);
    sleepOnRun(*run, kMissPollSeconds);
    return;
  }
  if (!slotEmpty || senderDrop) {
    diagnostics_->recordPreEncodeDrop(!slotEmpty, false, senderDrop);
    pace(iterationStart);
    return;
  }
  // 4. Capture.
  const auto captureStart = clocks_.monotonicNow();
  auto frame = run->source->captureFrame();

  // 5, 6. Nothing: wait, or restart a source that stopped delivering.
  if (!frame) {
    if (isCancelled(*run)) return;
    ++state.consecutiveMisses;
    diagnostics_->recordCaptureError();
    if (!state.sawFrame && uptimeSeconds() < state.warmupDeadline) {
      sleepOnRun(*run, kWarmupPollSeconds);
      return;
    }
    const auto threshold = state.sawFrame ? policy_.establishedErrorThreshold : policy_.initialErrorThreshold;
    if (state.consecutiveMisses >= threshold) {
      restartSource(*run, state);
      return;
    }
    sleepOnRun(*run, kMissPollSeconds);
    return;
  }

  // 7. A picture.
  if (isCancelled(*run)) return;
  state.sawFrame = true;
  state.consecutiveMisses = 0;
  const auto captureUs = std::chrono::duration_cast<std::chrono::microseconds>(clocks_.monotonicNow() - captureStart);
  diagnostics_->recordCapture(static_cast<std::uint64_t>(std::max<std::int64_t>(captureUs.count(), 0)));
  PixelBufferHandler onSourceFrame;
  {
    const std::lock_guard lock(stateLock_);
    onSourceFrame = onSourceFrame_;
  }
  if (onSourceFrame) onSourceFrame(frame->pixelBuffer);
  const auto timestampUs = frame->timestampUs();
  if (state.lastTimestampUs == timestampUs) {
    const double now = uptimeSeconds();
    if (state.lastRepeat && now - *state.lastRepeat < kRepeatIntervalSeconds) {
      sleepOnRun(*run, kMissPollSeconds);
      return;
    }
    state.lastRepeat = now;
  }
  state.lastTimestampUs = timestampUs;
  if (isCancelled(*run)) return;

  // 8. Encode, then look for a stall.
  encoder->encode(frame->pixelBuffer, frame->timestamp,
                  platform::MediaTime::fromSeconds(1.0 / frameRate, 1'000'000'000));
  checkForStall(run, encoder, config, appliedBitrate);

  // 9. Pace: at the frame rate, unless the source hands out its pictures
  // when they are due itself (a programme may also run faster than real
  // time, as fast as the encoder takes it).
  if (!run->keepsEveryPicture) pace(iterationStart);
}

void VideoPipeline::restartSource(Run& run, CaptureState& state) {
  logger_->warn("Capture source {} delivered nothing {} times in a row; restarting it", run.source->name(),
                state.consecutiveMisses);
  run.source->stop();
  if (isCancelled(run)) return;
  sleepOnRun(run, policy_.reopenDelay);
  if (isCancelled(run)) return;
  if (auto started = run.source->start(); !started) {
    logger_->error("Capture source restart failed: {}", started.error().description());
    reportError(started.error());
    sleepOnRun(run, policy_.retryDelay);
    return;
  }
  if (isCancelled(run)) {
    run.source->stop();
    return;
  }
  state.consecutiveMisses = 0;
}

}  // namespace qel::services
