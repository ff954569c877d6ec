// Decoder recovery: failures booked per loss epoch, the failed decoder
// reset, keyframe requests (throttled, then a retry loop) and the falling
// log and report cadence. The rules are NativePlaybackDecodeRecoveryPolicy's;
// the notices and reports they lead to are the owner's, on the main loop.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/task_launch.hpp"
#include "app/video_road/player_video_road.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/player_video_decoder.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {
namespace {

namespace Policy = transport::NativePlaybackDecodeRecoveryPolicy;

// Keyframe failures in a row after which the stream is looked at as one
// this device may not decode.
constexpr std::uint64_t kUndecodableFailureCount = 4;

void writePlayerLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void PlayerVideoRoad::handleDecodeFailure(std::uint64_t generation, std::uint64_t submissionEpoch,
                                          std::optional<platform::Uuid> attempt, bool isKeyframe,
                                          codecs::DecoderCodec codec,
                                          const std::shared_ptr<media::PlayerVideoDecoder>& decoder,
                                          std::uint64_t frameNumber, const codecs::VideoDecoderError& error) {
  // 1. A failure of an older generation or loss epoch is nobody's business.
  const auto count = recordDecodeFailure(generation, submissionEpoch);
  if (!count) return;

  // 2. Undecodable streams show themselves on keyframes.
  const auto* decoding = std::get_if<codecs::DecodingError>(&error);
  const bool sessionFailed =
      decoding && decoding->kind == codecs::DecodingError::Kind::decompressionSessionCreationFailed;
  if (isKeyframe && (sessionFailed || *count == kUndecodableFailureCount)) {
    onMainLoop([generation, attempt, codec, sessionFailed](PlayerVideoRoad& road) {
      if (road.owner_.undecodableStream) road.owner_.undecodableStream(generation, attempt, codec, sessionFailed);
    });
  }

  // 3. The failed decoder starts over from the next keyframe; it stays the
  // current decoder.
  if (const auto counters = diagnostics()) ++counters->decodeErrors;
  assertNoViewModelLockHeld();
  decoder->reset();

  // 4. The keyframe request, throttled.
  const auto description = media::describeDecoderError(error);
  const auto throttled = admitRecoveryRequest(generation);
  if (throttled) {
    onMainLoop([generation, attempt, throttled = *throttled, frameNumber](PlayerVideoRoad& road) {
      road.requestDecodeRecoveryKeyframe(generation, attempt, throttled, "decode_recovery", frameNumber);
    });
    if (!*throttled && Policy::shouldLogFailure(*count)) {
      writePlayerLine("[Player] Scheduled decoder recovery keyframe request after decode failure frame=" +
                      std::to_string(frameNumber) + " key=" + (isKeyframe ? "true" : "false") + ": " + description);
    }
  }

  // 5. The statistics' last error, at the same falling cadence.
  if (Policy::shouldLogFailure(*count)) {
    onMainLoop([attempt, description](PlayerVideoRoad& road) {
      if (road.owner_.decodeError) road.owner_.decodeError(attempt, description);
    });
  }
}

std::optional<std::uint64_t> PlayerVideoRoad::recordDecodeFailure(std::uint64_t generation, std::uint64_t lossEpoch) {
  return state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (video.pipelineGeneration != generation || !video.decodeRecovery.isCurrent(lossEpoch)) return std::nullopt;
    return video.decodeRecovery.recordFailure();
  });
}

void PlayerVideoRoad::requestDecodeRecoveryKeyframe(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                    bool throttled, std::string reason, std::uint64_t frameNumber) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  const bool queueWaits = decodeQueue_->snapshot().waitingForKeyframe;
  const bool stillWaiting = state_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation) return false;
    return video.decodeRecovery.waitingForKeyframe || queueWaits;
  });
  if (!stillWaiting) return;
  if (!throttled) sendDecodeRecoveryKeyframeRequest(reason);
  // A throttled request still makes sure the retries run.
  scheduleDecodeRecoveryRetries(frameNumber, generation);
}

void PlayerVideoRoad::sendDecodeRecoveryKeyframeRequest(const std::string& reason) {
  if (owner_.requestKeyframe) owner_.requestKeyframe(reason);
}

void PlayerVideoRoad::scheduleDecodeRecoveryRetries(std::uint64_t frameNumber, std::uint64_t generation) {
  const bool running =
      state_.with([](PlayerVideoState& video) { return video.decodeRecoveryRetryTask.has_value(); });
  if (running) return;
  auto& loop = *runtime_.mainLoop;
  auto task = launchIsolatedTask(loop, [weakSelf = weak_from_this(), &loop, frameNumber, generation] {
    return runDecodeRecoveryRetries(weakSelf, loop, frameNumber, generation);
  });
  state_.with([&](PlayerVideoState& video) { video.decodeRecoveryRetryTask = std::move(task); });
}

// Holds the road only between sleeps: the task is kept in the road's state,
// so a strong hold across a sleep would keep both alive.
asio::awaitable<void> PlayerVideoRoad::runDecodeRecoveryRetries(std::weak_ptr<PlayerVideoRoad> weakSelf,
                                                                platform::RunLoop& loop, std::uint64_t frameNumber,
                                                                std::uint64_t generation) {
  for (int attemptNumber = 1;; ++attemptNumber) {
    // A cancelled sleep ends the loop here, leaving the handle to whoever
    // cancelled it.
    auto sleeping = platform::sleepFor(loop, std::chrono::nanoseconds(Policy::retryDelayNanoseconds));
    co_await std::move(sleeping);
    const auto self = weakSelf.lock();
    if (!self) co_return;
    const bool queueWaits = self->decodeQueue_->snapshot().waitingForKeyframe;
    const bool keepGoing = self->state_.with([&](PlayerVideoState& video) {
      if (video.pipelineGeneration == generation && (video.decodeRecovery.waitingForKeyframe || queueWaits))
        return true;
      video.decodeRecoveryRetryTask.reset();
      return false;
    });
    if (!keepGoing) co_return;
    self->sendDecodeRecoveryKeyframeRequest(Policy::retryReason(attemptNumber));
    if (Policy::shouldLogRetry(attemptNumber)) {
      writePlayerLine("[Player] Retrying decoder recovery keyframe request attempt=" + std::to_string(attemptNumber) +
                      " after frame=" + std::to_string(frameNumber));
    }
    if (attemptNumber == Policy::retryAttemptCount) {
      self->state_.with([](PlayerVideoState& video) { video.decodeRecoveryRetryTask.reset(); });
      co_return;
    }
  }
}

}  // namespace qel::app
