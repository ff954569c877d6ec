// The first half of a picture's road: ingest on the media-ingress queue, the
// per-frame decode operation on the decode queue's worker, the decode
// pipeline reset, the external playout installers and the relay state hop.
#include <cassert>
#include <cstdio>
#include <utility>

#include "app/app_lock_ranks.hpp"
#include "app/color_revision_attachments.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/task_launch.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/external_video_playout.hpp"
#include "media/review_reference_attachment.hpp"
#include "media/video_playout_buffer.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "transport/receiver/quic_relay_receiver.hpp"

namespace qel::app {
namespace {

constexpr std::uint64_t kKeyframeRequestThrottleNs = 500'000'000;
inline constexpr std::string_view kOutputBitDepthAttachment = "com.qel.player.output-bit-depth";

std::uint64_t ingestUptimeNs(const platform::Clocks& clocks) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonicNow().time_since_epoch()).count());
}

// Captured under the video lock at ingest and carried by the decode step.
struct DecodeSubmissionContext {
  codecs::DecoderCodec codec = codecs::DecoderCodec::h264;
  std::uint64_t frameNumber = 0;
  std::optional<color::ColorConfiguration> receivedColorConfig;
  bool overrideIsAuto = true;
  std::optional<core::ReviewFrameReference> reviewSourceReference;
  media::MediaColorRevisionStamp colorRevision;
  std::optional<std::int64_t> advertisedBitDepth;
};

struct DecodeTargets {
  std::shared_ptr<PlayerVideoDecoder> decoder;
  std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  std::shared_ptr<core::SessionDiagnostics> diagnostics;
};

const transport::KeyframeCodecDetector& ingestCodecDetector() {
  static const transport::KeyframeCodecDetector detector = transport::nalUnitCodecDetector();
  return detector;
}

bool identityMatches(const PlayerVideoState& video, std::uint64_t generation,
                     const std::optional<platform::Uuid>& attempt) {
  return video.pipelineGeneration == generation && video.pipelineAttemptID == attempt;
}

// Colour, revision stamp, output bit depth and review reference, all
// attached without propagation to derived buffers.
void tagDecodedPicture(platform::PixelBuffer& picture, const DecodeSubmissionContext& context,
                       std::int64_t timestampUs) {
  if (context.receivedColorConfig) {
    const auto& configuration = *context.receivedColorConfig;
    // "Auto" keeps a buffer's own HDR/SDR transfer over a configuration
    // that disagrees with it; an explicit choice always wins.
    if (!context.overrideIsAuto || configuration.matchesTransferAttachment(picture))
      configuration.attachColorAndHDR(picture);
  }
  writeColorRevisionAttachments(picture, context.colorRevision.colorState, context.colorRevision.detectedTransfer);
  if (context.advertisedBitDepth)
    picture.attachments().set(kOutputBitDepthAttachment, static_cast<double>(*context.advertisedBitDepth),
                              platform::AttachmentMode::shouldNotPropagate);
  if (context.reviewSourceReference) {
    auto reference = *context.reviewSourceReference;
    reference.mediaTimeUs = std::to_string(timestampUs);
    reference.sourceWidth = picture.width();
    reference.sourceHeight = picture.height();
    media::attachReviewReference(reference, picture);
  }
}

}  // namespace

void assertNoViewModelLockHeld() {
  // Blocking stops wait for deliveries that take these locks.
  assert(!platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kScope));
}

std::shared_ptr<PlayerVideoDecoder> PlayerViewModel::makeVideoDecoder() const { return makeVideoDecoder(nullptr); }

std::shared_ptr<PlayerVideoDecoder> PlayerViewModel::makeVideoDecoder(
    std::shared_ptr<codecs::DecoderPictureMemory> pictureMemory) const {
  auto config = playerDecoderConfig();
  config.pictureMemory = std::move(pictureMemory);
  if (runtime_.makeVideoDecoder) return runtime_.makeVideoDecoder(config);
  return makeVideoToolboxPlayerDecoder(config);
}

void PlayerViewModel::releasePictureMemory() {
  const auto memory = videoState_.with([](PlayerVideoState& video) { return std::exchange(video.pictureMemory, {}); });
  // Freed outside the lock; pictures still held are freed when dropped.
  if (memory) memory->release();
}

void PlayerViewModel::ingestVideoAccessUnit(core::SharedBytes data, bool isKeyframe, std::int64_t timestampUs,
                                            std::optional<codecs::DecoderCodec> codecHint, std::uint64_t generation,
                                            std::optional<platform::Uuid> attempt, std::function<void()> onDecoded) {
  // 1-3: identity, targets and the submission context in one look at the
  // video state (each step re-checks the identity under the same lock).
  std::optional<DecodeTargets> targets;
  std::optional<DecodeSubmissionContext> context;
  ExternalVideoPlayoutPair externals;
  videoState_.with([&](PlayerVideoState& video) {
    if (!attempt) attempt = video.pipelineAttemptID;
    if (!attempt) return;
    if (!identityMatches(video, generation, attempt) || !video.decoder || !video.playoutBuffer) return;
    targets = DecodeTargets{video.decoder, video.playoutBuffer, diagnostics_};
    std::optional<codecs::DecoderCodec> codec = codecHint;
    if (!codec) {
      std::optional<std::span<const std::uint8_t>> keyframe;
      if (isKeyframe) keyframe = core::bytesOf(data);
      codec = video.playbackVideoCodec.resolve(keyframe, ingestCodecDetector());
    }
    if (!codec) return;
    if (*codec == codecs::DecoderCodec::av1 && !codecs::isHardwareAV1DecodeSupported()) return;
    context = DecodeSubmissionContext{
        .codec = *codec,
        .frameNumber = video.nextFrameNumber++,
        .receivedColorConfig = video.receivedColorConfig,
        .overrideIsAuto = video.sourceColorOverrideForCallback == media::PlayerColorSourceOverride::auto_,
        .reviewSourceReference = video.reviewSourceReference,
        .colorRevision = video.colorRevisionPolicy.current,
        .advertisedBitDepth = video.advertisedVideoBitDepth};
  });
  if (!targets || !context) return;

  // 4. Times.
  if (timestampUs < 0) return;
  const platform::MediaTime presentationTime(timestampUs, 1'000'000);
  const auto arrival = targets->playoutBuffer->playbackClock()->hostNow();

  // 5. The external playouts as they are now.
  externals = videoState_.with([](PlayerVideoState& video) { return video.externalVideoPlayout; });

  // 6. The decode operation.
  codecs::DecoderInputFrame frame{.data = std::move(data),
                                  .isKeyframe = isKeyframe,
                                  .codec = context->codec,
                                  .timestamp = presentationTime,
                                  .frameNumber = context->frameNumber};
  const std::uint64_t frameNumber = context->frameNumber;
  // Everything the operation needs moves into it: the ingest queue copies
  // no colour configuration or review reference a second time.
  auto operation = [weakSelf = weak_from_this(), isKeyframe, generation, attempt, targets = std::move(*targets),
                    frame = std::move(frame), context = std::move(*context), externals = std::move(externals),
                    presentationTime, arrival, timestampUs,
                    onDecoded = std::move(onDecoded)]() mutable -> asio::awaitable<void> {
    auto self = weakSelf.lock();
    if (!self) co_return;
    // The operation and its by-value arguments are built first, then
    // awaited (GCC 12 frees temporaries of a co_await expression twice).
    std::function<void(platform::PixelBuffer&, std::int64_t)> tag =
        [context = std::move(context)](platform::PixelBuffer& picture, std::int64_t us) {
          tagDecodedPicture(picture, context, us);
        };
    auto decoding = self->runDecodeOperation(isKeyframe, generation, attempt, targets.decoder, targets.playoutBuffer,
                                             targets.diagnostics, frame, std::move(tag), externals, presentationTime,
                                             arrival, timestampUs, onDecoded);
    co_await std::move(decoding);
  };
  const auto admission =
      videoDecodeQueue_->enqueue(isKeyframe, media::TaskPriority::userInitiated, std::move(operation));
  if (admission != media::BoundedAsyncFrameQueue::Admission::recoveryRequired) return;

  // 7. Queue pressure: the backlog is gone, the picture resumes from a
  // keyframe; ask for one (throttled against failures' requests).
  videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation) return;
    ++video.decodeRecovery.lossEpoch;
    video.decodeRecovery.waitingForKeyframe = true;
  });
  std::optional<bool> throttled;
  videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation || !video.decodeRecovery.waitingForKeyframe) return;
    const auto now = ingestUptimeNs(*runtime_.clocks);
    throttled = now - video.decodeRecovery.lastRequestNanoseconds < kKeyframeRequestThrottleNs;
    if (!*throttled) video.decodeRecovery.lastRequestNanoseconds = now;
  });
  if (!throttled) return;
  launchIsolatedTask(
      *runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt, throttled = *throttled, frameNumber] {
        if (const auto self = weakSelf.lock())
          self->requestDecodeRecoveryKeyframe(generation, attempt, throttled, "decode_queue_pressure", frameNumber);
      });
}

asio::awaitable<void> PlayerViewModel::runDecodeOperation(
    bool isKeyframe, std::uint64_t generation, std::optional<platform::Uuid> attempt,
    std::shared_ptr<PlayerVideoDecoder> decoder, std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer,
    std::shared_ptr<core::SessionDiagnostics> diagnostics, codecs::DecoderInputFrame frame,
    std::function<void(platform::PixelBuffer&, std::int64_t)> tag, ExternalVideoPlayoutPair externals,
    platform::MediaTime presentationTime, platform::MediaTime arrival, std::int64_t timestampUs,
    std::function<void()> onDecoded) {
  // 2. Submission epoch: only the current decoder, and only a keyframe
  // while the decoder waits for one.
  const auto epoch = videoState_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (video.pipelineGeneration != generation || video.decoder != decoder) return std::nullopt;
    if (!isKeyframe && video.decodeRecovery.waitingForKeyframe) return std::nullopt;
    return video.decodeRecovery.lossEpoch;
  });
  if (!epoch) {
    ++diagnostics->slotDrops;
    co_return;
  }

  // 3. Decode.
  const std::uint64_t frameNumber = frame.frameNumber;
  auto decoding = decoder->decode(frame);
  auto result = co_await std::move(decoding);
  if (!result) {
    handleDecodeFailure(generation, *epoch, attempt, isKeyframe, frame, decoder, frameNumber, result.error());
    co_return;
  }
  auto picture = std::move(*result);
  if (!picture) co_return;

  // 4. Tags.
  tag(*picture, timestampUs);

  // 5. Hand-off, only while the loss epoch still holds.
  const bool handedOff = videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation || video.decodeRecovery.lossEpoch != *epoch) return false;
    const auto reviewSource = video.reviewSourceReference;
    if (externals.deckLink) externals.deckLink->enqueue(picture, presentationTime, reviewSource);
    if (externals.ndi) externals.ndi->enqueue(picture, presentationTime, reviewSource);
    playoutBuffer->enqueue(picture, presentationTime, arrival);
    video.lastEnqueuedPTSUs = static_cast<std::uint64_t>(timestampUs);
    return true;
  });
  if (!handedOff) co_return;

  // 6-7.
  if (onDecoded) onDecoded();
  ++diagnostics->framesDecoded;
  const bool recovered = videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation || video.decodeRecovery.lossEpoch != *epoch) return false;
    video.decodeRecovery.consecutiveFailures = 0;
    if (!isKeyframe || !video.decodeRecovery.waitingForKeyframe) return false;
    video.decodeRecovery.waitingForKeyframe = false;
    return true;
  });
  if (recovered) {
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt] {
      if (const auto self = weakSelf.lock()) self->finishDecodeRecoveryIfClean(generation, attempt);
    });
  }
}

void PlayerViewModel::finishDecodeRecoveryIfClean(std::uint64_t generation,
                                                  const std::optional<platform::Uuid>& attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  TaskHandle retired;
  videoState_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation) {
      retired = std::exchange(video.decodeRecoveryRetryTask, std::nullopt);
      return;
    }
    if (video.decodeRecovery.waitingForKeyframe) return;
    if (videoDecodeQueue_->snapshot().waitingForKeyframe) return;
    retired = std::exchange(video.decodeRecoveryRetryTask, std::nullopt);
  });
  if (retired) retired->cancel();
}

void PlayerViewModel::resetDecodePipeline(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  const bool didReset = videoState_.with([&](PlayerVideoState& video) {
    if (!identityMatches(video, generation, attempt)) return false;
    ++video.decodeRecovery.lossEpoch;
    video.decodeRecovery.waitingForKeyframe = true;
    videoDecodeQueue_->flush(true);
    if (video.decoder) video.decoder->reset();
    // The new decoder reuses the picture memory the old one touched: the
    // pictures the playout buffer held are back in it after the flush.
    video.decoder = makeVideoDecoder(video.pictureMemory);
    if (video.playoutBuffer) video.playoutBuffer->flush(true);
    if (renderer_) renderer_->resetPresentation(true);
    video.colorRevisionPolicy.advanceColorState();
    video.hdrDetectionFrameCount = 0;
    video.lastPresentedFrameAtNs = 0;
    return true;
  });
  if (!didReset) return;
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt] {
    const auto self = weakSelf.lock();
    if (self && self->isCurrentPipelineAttempt(generation, attempt)) self->applyRendererColorSettings();
  });
}

void PlayerViewModel::installDeckLinkExternalPlayout() { installExternalPlayout(false); }

void PlayerViewModel::installNDIExternalPlayout() { installExternalPlayout(true); }

void PlayerViewModel::installExternalPlayout(bool ndi) {
  const auto clock = mainState().externalPlaybackClock;
  const auto [generation, attempt] = videoState_.with(
      [](PlayerVideoState& video) { return std::pair(video.pipelineGeneration, video.pipelineAttemptID); });
  if (!clock || !attempt) return;
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  // The deliveries reach the DeckLink and NDI outputs once those exist.
  media::ExternalVideoPlayout::VideoDelivery deliverVideo =
      [weakSelf, generation, attempt, ndi](media::ExternalVideoPlayout::Picture picture, platform::MediaTime pts,
                                           std::optional<core::ReviewFrameReference> reviewSource) {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (ndi)
          self->deliverNDIVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, attempt);
        else
          self->deliverDeckLinkVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, attempt);
      };
  media::ExternalVideoPlayout::AudioDelivery deliverAudio;
  double audioDelay = 0;
  if (ndi) {
    deliverAudio = [weakSelf, generation, attempt](core::CapturedAudioSamples samples, platform::MediaTime pts) {
      if (const auto self = weakSelf.lock()) self->deliverNDIAudio(std::move(samples), pts, generation, attempt);
    };
    audioDelay = published().requestedAudioDelayMs.value();
  }
  auto playout =
      media::ExternalVideoPlayout::create(clock, std::move(deliverAudio), std::move(deliverVideo), audioDelay);
  auto replaced = videoState_.with([&](PlayerVideoState& video) {
    auto& slot = ndi ? video.externalVideoPlayout.ndi : video.externalVideoPlayout.deckLink;
    return std::exchange(slot, std::move(playout));
  });
  // Its stop waits for a delivery in flight, and deliveries take the video
  // lock: only now, with no lock held.
  if (replaced) {
    assertNoViewModelLockHeld();
    replaced->stop();
  }
}

void PlayerViewModel::deliverDeckLinkVideoFrame(std::shared_ptr<platform::PixelBuffer>, platform::MediaTime,
                                                std::optional<core::ReviewFrameReference>, std::uint64_t,
                                                std::optional<platform::Uuid>) {}

void PlayerViewModel::deliverNDIVideoFrame(std::shared_ptr<platform::PixelBuffer>, platform::MediaTime,
                                           std::optional<core::ReviewFrameReference>, std::uint64_t,
                                           std::optional<platform::Uuid>) {}

void PlayerViewModel::deliverNDIAudio(core::CapturedAudioSamples, platform::MediaTime, std::uint64_t,
                                      std::optional<platform::Uuid>) {}

std::int64_t reconnectReasonTotal(const transport::QUICRelayReceiver& receiver) {
  std::int64_t total = 0;
  for (const auto& [reason, count] : receiver.reconnectReasons()) total += count;
  return total;
}

void PlayerViewModel::handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                                 std::optional<platform::Uuid> attempt, std::int64_t reconnects) {
  if (state == transport::QUICRelayReceiverState::connected) {
    if (reconnects != 0) {
      runtime_.mediaIngressQueue->post([weakSelf = weak_from_this(), generation, attempt] {
        if (const auto self = weakSelf.lock()) self->resetDecodePipeline(generation, attempt);
      });
    }
  }
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), state, generation, attempt,
                                          firstDial = reconnects == 0] {
    if (const auto self = weakSelf.lock()) self->relayConnectionStateChanged(state, generation, attempt, firstDial);
  });
}

void PlayerViewModel::relayConnectionStateChanged(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                                  std::optional<platform::Uuid> attempt, bool firstDial) {
  using State = transport::QUICRelayReceiverState;
  // The receiver is started at the end of the join, which then publishes
  // connected; its first connecting state, delivered after that, is no
  // reconnect and must not show one.
  const bool joinsFirstDial = firstDial && (state == State::connecting || state == State::authenticating) &&
                              !published().isConnectingToStream.value();
  if (attempt && !joinsFirstDial) {
    std::optional<std::string> failure;
    if (const auto& receiver = mainState().quicRelayReceiver)
      if (auto latest = receiver->latestFailure()) failure = std::move(latest->message);
    handleRelayFailure(state, generation, *attempt, std::move(failure));
  }
  relayStateObserved_.send(RelayStateHop{state, generation, attempt});
}

}  // namespace qel::app
