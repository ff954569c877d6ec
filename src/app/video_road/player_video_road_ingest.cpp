// The first half of a picture's road: ingest on the media-ingress queue,
// which hands each access unit to its decode operation (media's
// VideoDecodeJob, on the decode queue's worker, from the decoder straight to
// the presenter), the road's answers to that operation, and the decode
// pipeline reset.
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/video_road/player_video_road.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/media_playback_clock.hpp"
#include "media/player_video_decoder.hpp"
#include "media/video_decode_job.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {
namespace {

const transport::KeyframeCodecDetector& ingestCodecDetector() {
  static const transport::KeyframeCodecDetector detector = transport::nalUnitCodecDetector();
  return detector;
}

}  // namespace

void PlayerVideoRoad::ingestVideoAccessUnit(core::SharedBytes data, bool isKeyframe, std::int64_t timestampUs,
                                            std::optional<codecs::DecoderCodec> codecHint, std::uint64_t generation,
                                            std::optional<platform::Uuid> attempt, std::function<void()> onDecoded) {
  // 1-3: identity, targets and the decode job in one look at the video
  // state: the picture is tagged with the state its unit was submitted
  // under.
  std::optional<media::VideoDecodeJob> job;
  std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  state_.with([&](PlayerVideoState& video) {
    if (!attempt) attempt = video.pipelineAttemptID;
    if (!attempt) return;
    if (!video.isPipeline(generation, attempt) || !video.decoder || !video.playoutBuffer) return;
    std::optional<codecs::DecoderCodec> codec = codecHint;
    if (!codec) {
      std::optional<std::span<const std::uint8_t>> keyframe;
      if (isKeyframe) keyframe = core::bytesOf(data);
      codec = video.playbackVideoCodec.resolve(keyframe, ingestCodecDetector());
    }
    if (!codec) return;
    if (*codec == codecs::DecoderCodec::av1 && !codecs::isHardwareAV1DecodeSupported()) return;
    playoutBuffer = video.playoutBuffer;
    job = media::VideoDecodeJob{
        .unit = {.generation = generation,
                 .attempt = attempt,
                 .isKeyframe = isKeyframe,
                 .codec = *codec,
                 .frameNumber = video.nextFrameNumber++},
        .data = std::move(data),
        .timestampUs = timestampUs,
        .arrival = {},
        .decoder = video.decoder,
        .tags = {.colour = video.receivedColorConfig,
                 .overrideIsAuto = video.sourceColorOverrideForCallback == media::PlayerColorSourceOverride::auto_,
                 .colourRevision = video.colorRevisionPolicy.current,
                 .outputBitDepth = video.advertisedVideoBitDepth,
                 .reviewSource = video.reviewSourceReference},
        .diagnostics = diagnostics_,
        .onDecoded = std::move(onDecoded)};
  });
  if (!job) return;

  // 4. Times.
  if (timestampUs < 0) return;
  assertNoViewModelLockHeld();
  job->arrival = playoutBuffer->playbackClock()->hostNow();

  // 5. The decode: from the queue's worker to the presenter, which takes
  // the picture; the road hears of it through VideoDecodeOwner.
  const std::uint64_t frameNumber = job->unit.frameNumber;
  const auto admission = decodeQueue_->enqueue(
      isKeyframe, media::TaskPriority::userInitiated,
      media::videoDecodeOperation(std::move(*job), std::weak_ptr<media::VideoDecodeOwner>(weak_from_this()),
                                  presenter_));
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

// 1. Submission epoch: only the current decoder, and only a keyframe while
// the decoder waits for one.
std::optional<std::uint64_t> PlayerVideoRoad::admitDecode(const media::VideoDecodeUnit& unit,
                                                          const std::shared_ptr<media::PlayerVideoDecoder>& decoder) {
  const auto epoch = state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (video.pipelineGeneration != unit.generation || video.decoder != decoder) return std::nullopt;
    return video.decodeRecovery.beginFrame(unit.isKeyframe);
  });
  // The decode calls the presenter and the decoder next.
  assertNoViewModelLockHeld();
  return epoch;
}

void PlayerVideoRoad::decodeFailed(const media::VideoDecodeUnit& unit, std::uint64_t lossEpoch,
                                   const std::shared_ptr<media::PlayerVideoDecoder>& decoder,
                                   const codecs::VideoDecoderError& error) {
  handleDecodeFailure(unit.generation, lossEpoch, unit.attempt, unit.isKeyframe, unit.codec, decoder, unit.frameNumber,
                      error);
}

// 4. The hand-off, only while the loss epoch still holds.
std::optional<media::VideoDecodeOwner::HandOff> PlayerVideoRoad::admitHandOff(const media::VideoDecodeUnit& unit,
                                                                              std::uint64_t lossEpoch) {
  auto handOff = state_.with([&](PlayerVideoState& video) -> std::optional<HandOff> {
    if (video.pipelineGeneration != unit.generation || !video.decodeRecovery.isCurrent(lossEpoch)) return std::nullopt;
    return HandOff{.reviewSource = video.reviewSourceReference};
  });
  // The decode hands the picture to the presenter next.
  assertNoViewModelLockHeld();
  return handOff;
}

// 5-6. A decoded keyframe may end the recovery.
void PlayerVideoRoad::handedOff(const media::VideoDecodeUnit& unit, std::uint64_t lossEpoch) {
  const bool recovered = state_.with([&](PlayerVideoState& video) {
    return video.pipelineGeneration == unit.generation &&
           video.decodeRecovery.recordSuccess(unit.isKeyframe, lossEpoch);
  });
  if (recovered) {
    onMainLoop([generation = unit.generation, attempt = unit.attempt](PlayerVideoRoad& road) {
      road.finishDecodeRecoveryIfClean(generation, attempt);
    });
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
// 3. the presenter follows the new colour state (its pictures are counted
//    from one again) and resets: a decode whose ticket came before it is not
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
  std::shared_ptr<media::PlayerVideoDecoder> old;
  using Stamp = media::MediaColorRevisionStamp;
  const auto colourRevision = state_.with([&](PlayerVideoState& video) -> std::optional<Stamp> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    video.decodeRecovery.recordLoss();
    old = std::exchange(video.decoder, std::move(fresh));
    return video.colorRevisionPolicy.advanceColorState();
  });
  if (!colourRevision) return;
  assertNoViewModelLockHeld();
  decodeQueue_->flush(true);
  if (old) old->reset();
  presenter_->followColourRevision(generation, attempt, *colourRevision);
  presenter_->reset(generation, attempt);
  onMainLoop([generation, attempt](PlayerVideoRoad& road) {
    if (road.owner_.pipelineReset && road.isCurrentPipelineAttempt(generation, attempt))
      road.owner_.pipelineReset(generation, attempt);
  });
}

}  // namespace qel::app
