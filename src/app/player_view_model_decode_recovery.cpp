// Decoder recovery: failures booked per loss epoch, the failed decoder
// reset, keyframe requests (throttled, then a retry loop), the falling log
// and report cadence, and the undecodable-stream notices.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/player_view_model_internal.hpp"
#include "app/task_launch.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {
namespace {

// Turns a failed decode into a fresh start from a keyframe. handleDecodeFailure books the failure
// in the guarded videoState_, resets the decoder at once and posts the rest to the main loop: the
// undecodable-stream check, the keyframe request and the statistics' last error. A posted request
// checks again that the pipeline still waits, then sends or not and makes sure the retry loop
// runs. Both read the same waitingForKeyframe flag and pipeline generation, so clearing the flag
// or starting a new pipeline ends the recovery. The loss epoch has to move with the first booked
// failure, before anything is posted.
constexpr std::uint64_t kRecoveryThrottleNs = 500'000'000;
// At 500 ms apart, the eighth and last retry goes out about four seconds after the loop starts.
constexpr int kRecoveryRetryLimit = 8;
constexpr auto kRecoveryRetryInterval = std::chrono::milliseconds(500);
// Compared by equality, so this path fires at most once in a run of failures.
constexpr std::uint64_t kUndecodableFailureCount = 4;

// Monotonic, so a change of the wall clock cannot stretch or cut the throttle window. Only
// differences between two readings mean anything.
std::uint64_t recoveryUptimeNs(const platform::Clocks& clocks) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonicNow().time_since_epoch()).count());
}

// The first three failures of a run, then every 30th.
bool isReportedFailure(std::uint64_t count) { return count < 4 || count % 30 == 0; }

// Flushed line by line, so a line is visible at once even when stdout is a pipe and fully
// buffered.
void writePlayerLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// The count and the reset happen on the caller; whatever touches published state is posted to the
// main loop with a weak handle, so a queued task does not keep the view model alive. Values are
// copied into the tasks because the frame and the error are references that may be gone by the
// time a task runs.
void PlayerViewModel::handleDecodeFailure(std::uint64_t generation, std::uint64_t submissionEpoch,
                                          std::optional<platform::Uuid> attempt, bool isKeyframe,
                                          const codecs::DecoderInputFrame& frame,
                                          const std::shared_ptr<PlayerVideoDecoder>& decoder, std::uint64_t frameNumber,
                                          const codecs::VideoDecoderError& error) {
  // 1. A failure of an older generation or loss epoch is nobody's business.
  const auto count = recordDecodeFailure(generation, submissionEpoch);
  // Leaving here also spares the decoder a second reset for frames lost together with one already
  // booked.
  if (!count) return;
  const auto weakSelf = weak_from_this();

  // 2. Undecodable streams show themselves on keyframes.
  const auto* decoding = std::get_if<codecs::DecodingError>(&error);
  // A decoder session that cannot be created counts as evidence at the first keyframe; other
  // errors have to reach the fourth failure in a row.
  const bool sessionFailed =
      decoding && decoding->kind == codecs::DecodingError::Kind::decompressionSessionCreationFailed;
  if (isKeyframe && (sessionFailed || *count == kUndecodableFailureCount)) {
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf, generation, attempt, codec = frame.codec, sessionFailed] {
      if (const auto self = weakSelf.lock()) self->evaluateUndecodableStream(generation, attempt, codec, sessionFailed);
    });
  }

  // 3. The failed decoder starts over from the next keyframe; it stays the
  // current decoder.
  if (const auto counters = diagnostics()) ++counters->decodeErrors;
  // Reset before the request is posted, so the keyframe asked for below meets a decoder already
  // cleared of the failed state.
  decoder->reset();

  // 4. The keyframe request, throttled.
  const auto description = describeDecoderError(error);
  // Three outcomes: empty when the pipeline was replaced or no longer waits, and then nothing is
  // posted; true when the last request is too recent; false when one is due now.
  std::optional<bool> throttled;
  videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation || !video.decodeRecovery.waitingForKeyframe) return;
    const auto now = recoveryUptimeNs(*runtime_.clocks);
    // With the last request at 10.0 s, a failure at 10.3 s is throttled and one at 10.6 s is not.
    throttled = now - video.decodeRecovery.lastRequestNanoseconds < kRecoveryThrottleNs;
    // Only a request that is due moves the mark. If throttled ones moved it too, a steady stream
    // of failures would push the window ahead of itself and no request would come due.
    if (!*throttled) video.decodeRecovery.lastRequestNanoseconds = now;
  });
  if (throttled) {
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf, generation, attempt, throttled = *throttled, frameNumber] {
      if (const auto self = weakSelf.lock())
        self->requestDecodeRecoveryKeyframe(generation, attempt, throttled, "decode_recovery", frameNumber);
    });
    // Printed for failures 1, 2, 3, 30, 60 and so on, and just when a request was due.
    if (!*throttled && isReportedFailure(*count)) {
      writePlayerLine("[Player] Scheduled decoder recovery keyframe request after decode failure frame=" +
                      std::to_string(frameNumber) + " key=" + (isKeyframe ? "true" : "false") + ": " + description);
    }
  }

  // 5. The statistics' last error, at the same falling cadence.
  if (isReportedFailure(*count)) {
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf, attempt, description] {
      if (const auto self = weakSelf.lock()) self->reportDecodeError(attempt, description);
    });
  }
}

// Checks and books under one lock, so of several failures from the same epoch exactly one is
// counted. The result is the count after this failure, 1 for the first of a run; empty means the
// failure was stale.
std::optional<std::uint64_t> PlayerViewModel::recordDecodeFailure(std::uint64_t generation, std::uint64_t lossEpoch) {
  return videoState_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    auto& recovery = video.decodeRecovery;
    if (video.pipelineGeneration != generation || recovery.lossEpoch != lossEpoch) return std::nullopt;
    recovery.waitingForKeyframe = true;
    // Frames submitted at epoch 5 may all fail together: the first failure moves the epoch to 6,
    // and the others, still carrying 5, no longer match.
    ++recovery.lossEpoch;
    return ++recovery.consecutiveFailures;
  });
}

// Runs later than the failure that posted it, so it asks again whether the pipeline is the same
// and a keyframe is still missing.
void PlayerViewModel::requestDecodeRecoveryKeyframe(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                    bool throttled, std::string reason, std::uint64_t frameNumber) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  // Either side can be the one waiting: the decoder's recovery flag or the decode queue itself.
  // The generation is compared once more under the lock that guards it.
  const bool stillWaiting = videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation) return false;
    return video.decodeRecovery.waitingForKeyframe || videoDecodeQueue_->snapshot().waitingForKeyframe;
  });
  if (!stillWaiting) return;
  if (!throttled) sendDecodeRecoveryKeyframeRequest(reason);
  // A throttled request still makes sure the retries run.
  scheduleDecodeRecoveryRetries(frameNumber, generation);
}

// The callback and the trace sink are each optional and tested apart.
void PlayerViewModel::sendDecodeRecoveryKeyframeRequest(const std::string& reason) {
  auto& state = mainState();
  if (state.requestKeyframeForDecodeRecovery) state.requestKeyframeForDecodeRecovery();
  if (state.benchTraceSink)
    state.benchTraceSink->record("keyframe_requested", {{"reason", reason}, {"path", "decode_recovery"}});
}

// The stored handle doubles as the sign that a loop is running, so further failures join the
// running loop, which goes on naming the frame it was started with. Both callers of this chain run
// on the main loop, and the task sleeps before it looks at the state, so the handle is stored by
// then.
void PlayerViewModel::scheduleDecodeRecoveryRetries(std::uint64_t frameNumber, std::uint64_t generation) {
  const bool running =
      videoState_.with([](PlayerVideoState& video) { return video.decodeRecoveryRetryTask.has_value(); });
  if (running) return;
  auto& loop = *runtime_.mainLoop;
  // The weak pointer and the numbers are passed by value into the coroutine, while the run loop
  // goes by reference and has to outlive the task.
  auto task = launchIsolatedTask(loop, [weakSelf = weak_from_this(), &loop, frameNumber, generation] {
    return runDecodeRecoveryRetries(weakSelf, loop, frameNumber, generation);
  });
  videoState_.with([&](PlayerVideoState& video) { video.decodeRecoveryRetryTask = std::move(task); });
}

// Holds the view model only between sleeps: the task is kept by the view
// model, so a strong hold across a sleep would keep both alive.
asio::awaitable<void> PlayerViewModel::runDecodeRecoveryRetries(std::weak_ptr<PlayerViewModel> weakSelf,
                                                                platform::RunLoop& loop, std::uint64_t frameNumber,
                                                                std::uint64_t generation) {
  for (int attemptNumber = 1;; ++attemptNumber) {
    // A cancelled sleep ends the loop here, leaving the handle to whoever
    // cancelled it.
    auto sleeping = platform::sleepFor(loop, kRecoveryRetryInterval);
    co_await std::move(sleeping);
    const auto self = weakSelf.lock();
    if (!self) co_return;
    // The decision to stop and the clearing of the handle share one lock, so a failure booked
    // afterwards finds no loop and can start a new one.
    const bool keepGoing = self->videoState_.with([&](PlayerVideoState& video) {
      if (video.pipelineGeneration == generation &&
          (video.decodeRecovery.waitingForKeyframe || self->videoDecodeQueue_->snapshot().waitingForKeyframe))
        return true;
      video.decodeRecoveryRetryTask.reset();
      return false;
    });
    if (!keepGoing) co_return;
    self->sendDecodeRecoveryKeyframeRequest("decode_recovery_retry_" + std::to_string(attemptNumber));
    // Retries 1, 2, 3 and 8 are printed; 4 to 7 are sent silently.
    if (attemptNumber < 4 || attemptNumber == kRecoveryRetryLimit) {
      writePlayerLine("[Player] Retrying decoder recovery keyframe request attempt=" + std::to_string(attemptNumber) +
                      " after frame=" + std::to_string(frameNumber));
    }
    // Giving up also clears the handle, so a later failure can start eight new retries.
    if (attemptNumber == kRecoveryRetryLimit) {
      self->videoState_.with([](PlayerVideoState& video) { video.decodeRecoveryRetryTask.reset(); });
      co_return;
    }
  }
}

// Picks the notice. AV1 whose decoder session cannot be created points at the codec; anything
// else, AV1 that failed four times included, goes to the notice about the picture format.
void PlayerViewModel::evaluateUndecodableStream(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                codecs::DecoderCodec codec, bool sessionCreationFailed) {
  if (codec != codecs::DecoderCodec::av1 || !sessionCreationFailed) {
    reportUndecodableChroma(generation, attempt);
    return;
  }
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  const auto advertised = videoState_.with([](PlayerVideoState& video) { return video.playbackVideoCodec.advertised; });
  // The AV1 notice is raised only while AV1 is the advertised codec.
  if (advertised == codecs::DecoderCodec::av1) reportAV1Unsupported();
}

void PlayerViewModel::reportAV1Unsupported() {
  auto& notice = published().undecodableStreamMessage;
  const std::string text(transport::NativePlaybackVideoCodec::unsupportedAV1Message);
  // The same notice already showing means the capabilities were dealt with when it was set, so
  // repeated failures do not publish them again.
  if (notice.value() == text) return;
  notice.set(text);
  if (!mainState().room || !publishCodecCapabilities) return;
  const auto roomType = published().roomType.value();
  // Without a known bit depth the announcement assumes 8.
  const std::int64_t bitDepth = published().streamBitDepth.value().value_or(8);
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), roomType, bitDepth]() -> asio::awaitable<void> {
    const auto self = weakSelf.lock();
    // The hook is tested again because it may have been removed between posting and running. The
    // strong hold lasts until the publication ends.
    if (!self || !self->publishCodecCapabilities) co_return;
    try {
      auto publication = self->publishCodecCapabilities(roomType, bitDepth);
      co_await std::move(publication);
    } catch (const std::exception&) {
      // The room learns the capabilities with the next announcement.
    }
  });
}

void PlayerViewModel::reportUndecodableChroma(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  auto& state = published();
  // Yields to pictures on screen and to any notice already showing, so it does not replace the AV1
  // one.
  if (state.isPlaying.value() || state.undecodableStreamMessage.value()) return;
  std::string description;
  // Unknown parts are skipped: "HEVC", "4:2:2" and 10 give "HEVC 4:2:2 10-bit", and the depth
  // alone gives "10-bit".
  const auto append = [&](const std::string& item) {
    if (!description.empty()) description += ' ';
    description += item;
  };
  if (const auto& name = state.streamCodecName.value()) append(*name);
  if (const auto& chroma = state.streamChroma.value()) append(*chroma);
  if (const auto depth = state.streamBitDepth.value()) append(std::to_string(*depth) + "-bit");
  if (description.empty()) description = "this stream";
  state.undecodableStreamMessage.set("This device can't decode " + description +
                                     ". Ask the host to set Chroma to 4:2:0 in QEL Streamer, then rejoin.");
}

void PlayerViewModel::reportDecodeError(const std::optional<platform::Uuid>& attempt, const std::string& description) {
  // An error from a replaced attempt must not land in the statistics of the join that followed.
  if (mainState().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  // Works on a copy of the current statistics, so the other figures stay as the last second left
  // them.
  auto stats = published().playbackStats.value();
  stats.lastError = description;
  published().playbackStats.set(std::move(stats));
  platform::logger("qel.app.playback")->error("{}", description);
}

}  // namespace qel::app
