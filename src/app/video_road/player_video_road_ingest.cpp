// The first half of a picture's road: ingest on the media-ingress queue, the
// per-frame decode operation on the decode queue's worker up to the
// presenter's hand-off, and the decode pipeline reset.
#include <cstdio>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/color_revision_attachments.hpp"
#include "app/base/player_video_decoder.hpp"
#include "app/video_road/player_video_road.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/media_playback_clock.hpp"
#include "media/review_reference_attachment.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {
namespace {

inline constexpr std::string_view kOutputBitDepthAttachment = "com.qel.player.output-bit-depth";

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

void PlayerVideoRoad::ingestVideoAccessUnit(core::SharedBytes data, bool isKeyframe, std::int64_t timestampUs,
                                            std::optional<codecs::DecoderCodec> codecHint, std::uint64_t generation,
                                            std::optional<platform::Uuid> attempt, std::function<void()> onDecoded) {
  // 1-3: identity, targets and the submission context in one look at the
  // video state.
  std::optional<DecodeTargets> targets;
  std::optional<DecodeSubmissionContext> context;
  state_.with([&](PlayerVideoState& video) {
    if (!attempt) attempt = video.pipelineAttemptID;
    if (!attempt) return;
    if (!video.isPipeline(generation, attempt) || !video.decoder || !video.playoutBuffer) return;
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
  assertNoViewModelLockHeld();
  const auto arrival = targets->playoutBuffer->playbackClock()->hostNow();

  // 5. The decode operation.
  codecs::DecoderInputFrame frame{.data = std::move(data),
                                  .isKeyframe = isKeyframe,
                                  .codec = context->codec,
                                  .timestamp = presentationTime,
                                  .frameNumber = context->frameNumber};
  const std::uint64_t frameNumber = context->frameNumber;
  // Everything the operation needs moves into it: the ingest queue copies
  // no colour configuration or review reference a second time.
  auto operation = [weakSelf = weak_from_this(), isKeyframe, generation, attempt, targets = std::move(*targets),
                    frame = std::move(frame), context = std::move(*context), presentationTime, arrival, timestampUs,
                    onDecoded = std::move(onDecoded)]() mutable -> asio::awaitable<void> {
    auto self = weakSelf.lock();
    if (!self) co_return;
    // The operation and its by-value arguments are built first, then
    // awaited (GCC 12 frees temporaries of a co_await expression twice).
    std::function<void(platform::PixelBuffer&, std::int64_t)> tag =
        [context = std::move(context)](platform::PixelBuffer& picture, std::int64_t us) {
          tagDecodedPicture(picture, context, us);
        };
    auto decoding = self->runDecodeOperation(isKeyframe, generation, attempt, targets.decoder, targets.diagnostics,
                                             frame, std::move(tag), presentationTime, arrival, timestampUs,
                                             onDecoded);
    co_await std::move(decoding);
  };
  const auto admission = decodeQueue_->enqueue(isKeyframe, media::TaskPriority::userInitiated, std::move(operation));
  if (admission != media::BoundedAsyncFrameQueue::Admission::recoveryRequired) return;

  // 6. Queue pressure: the backlog is gone, the picture resumes from a
  // keyframe; ask for one (throttled against failures' requests).
  recordLoss(generation);
  const auto throttled = admitRecoveryRequest(generation);
  if (!throttled) return;
  onMainLoop([generation, attempt, throttled = *throttled, frameNumber](PlayerVideoRoad& road) {
    road.requestDecodeRecoveryKeyframe(generation, attempt, throttled, "decode_queue_pressure", frameNumber);
  });
}

void PlayerVideoRoad::recordLoss(std::uint64_t generation) {
  state_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration == generation) video.decodeRecovery.recordLoss();
  });
}

std::optional<bool> PlayerVideoRoad::admitRecoveryRequest(std::uint64_t generation) {
  return state_.with([&](PlayerVideoState& video) -> std::optional<bool> {
    if (video.pipelineGeneration != generation) return std::nullopt;
    // Read inside the lock: a stamp stored meanwhile by another thread can
    // then never lie after `now`.
    const auto request = video.decodeRecovery.recoveryRequest(uptimeNs());
    if (!request) return std::nullopt;
    return *request == NativePlaybackDecodeRecoveryPolicy::Request::delayed;
  });
}

asio::awaitable<void> PlayerVideoRoad::runDecodeOperation(
    bool isKeyframe, std::uint64_t generation, std::optional<platform::Uuid> attempt,
    std::shared_ptr<PlayerVideoDecoder> decoder, std::shared_ptr<core::SessionDiagnostics> diagnostics,
    codecs::DecoderInputFrame frame, std::function<void(platform::PixelBuffer&, std::int64_t)> tag,
    platform::MediaTime presentationTime, platform::MediaTime arrival, std::int64_t timestampUs,
    std::function<void()> onDecoded) {
  // 1. Submission epoch: only the current decoder, and only a keyframe
  // while the decoder waits for one. The presenter's ticket, taken before
  // the decode, is what keeps a reset from finding this picture in the
  // playout buffer after it was emptied.
  const auto epoch = state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (video.pipelineGeneration != generation || video.decoder != decoder) return std::nullopt;
    return video.decodeRecovery.beginFrame(isKeyframe);
  });
  assertNoViewModelLockHeld();
  const auto ticket = epoch ? presenter_->issueTicket(generation, attempt) : std::nullopt;
  if (!ticket) {
    ++diagnostics->slotDrops;
    co_return;
  }

  // 2. Decode.
  const std::uint64_t frameNumber = frame.frameNumber;
  assertNoViewModelLockHeld();
  auto decoding = decoder->decode(frame);
  auto result = co_await std::move(decoding);
  if (!result) {
    handleDecodeFailure(generation, *epoch, attempt, isKeyframe, frame, decoder, frameNumber, result.error());
    co_return;
  }
  auto picture = std::move(*result);
  if (!picture) co_return;

  // 3. Tags.
  tag(*picture, timestampUs);

  // 4. Hand-off, only while the loss epoch still holds and the ticket is
  // not stale.
  std::optional<core::ReviewFrameReference> reviewSource;
  const bool current = state_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation || !video.decodeRecovery.isCurrent(*epoch)) return false;
    reviewSource = video.reviewSourceReference;
    return true;
  });
  if (!current) co_return;
  assertNoViewModelLockHeld();
  if (!presenter_->accept(*ticket, picture, presentationTime, arrival, reviewSource)) co_return;

  // 5-6.
  if (onDecoded) onDecoded();
  ++diagnostics->framesDecoded;
  const bool recovered = state_.with([&](PlayerVideoState& video) {
    return video.pipelineGeneration == generation && video.decodeRecovery.recordSuccess(isKeyframe, *epoch);
  });
  if (recovered) {
    onMainLoop([generation, attempt](PlayerVideoRoad& road) { road.finishDecodeRecoveryIfClean(generation, attempt); });
  }
}

void PlayerVideoRoad::finishDecodeRecoveryIfClean(std::uint64_t generation,
                                                  const std::optional<platform::Uuid>& attempt) {
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  const bool queueWaits = decodeQueue_->snapshot().waitingForKeyframe;
  TaskHandle retired;
  state_.with([&](PlayerVideoState& video) {
    if (video.pipelineGeneration != generation) {
      retired = std::exchange(video.decodeRecoveryRetryTask, std::nullopt);
      return;
    }
    if (video.decodeRecovery.waitingForKeyframe) return;
    if (queueWaits) return;
    retired = std::exchange(video.decodeRecoveryRetryTask, std::nullopt);
  });
  if (retired) retired->cancel();
}

// The steps:
// 1. under the lock, a new loss epoch and the fresh decoder: no decode
//    result of the old epoch passes the road's hand-off check from here on;
// 2. the decode queue and the old decoder emptied;
// 3. the presenter's reset: a decode whose ticket came before it is not
//    handed off, the playout buffer is emptied, a picture a tick took before
//    is not shown, and the renderer forgets its picture (the ordering is the
//    presenter's: media/video_presenter_tick.cpp).
void PlayerVideoRoad::resetDecodePipeline(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  const auto memory = state_.with([&](PlayerVideoState& video) -> std::optional<std::shared_ptr<codecs::DecoderPictureMemory>> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    return video.pictureMemory;
  });
  if (!memory) return;
  // The new decoder reuses the picture memory the old one touched: the
  // pictures the playout buffer held are back in it after the flush.
  auto fresh = makeVideoDecoder(*memory);
  std::shared_ptr<PlayerVideoDecoder> old;
  const bool didReset = state_.with([&](PlayerVideoState& video) {
    if (!video.isPipeline(generation, attempt)) return false;
    video.decodeRecovery.recordLoss();
    old = std::exchange(video.decoder, std::move(fresh));
    video.colorRevisionPolicy.advanceColorState();
    video.hdrDetectionFrameCount = 0;
    video.lastPresentedFrameAtNs = 0;
    return true;
  });
  if (!didReset) return;
  assertNoViewModelLockHeld();
  decodeQueue_->flush(true);
  if (old) old->reset();
  presenter_->reset(generation, attempt);
  onMainLoop([generation, attempt](PlayerVideoRoad& road) {
    if (road.owner_.pipelineReset && road.isCurrentPipelineAttempt(generation, attempt))
      road.owner_.pipelineReset(generation, attempt);
  });
}

}  // namespace qel::app
