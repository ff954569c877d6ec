// The video road's creation, its pipeline identity (kept in step with the
// presenter's), the pipeline start's video part and the picture memory.
#include "app/video_road/player_video_road.hpp"

#include <chrono>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/task_launch.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/media_playback_clock.hpp"
#include "media/player_video_decoder.hpp"
#include "media/presentation_target.hpp"
#include "media/video_playout_buffer.hpp"

namespace qel::app {

std::shared_ptr<PlayerVideoRoad> PlayerVideoRoad::create(PlayerRuntime runtime) {
  auto road = std::shared_ptr<PlayerVideoRoad>(new PlayerVideoRoad(std::move(runtime)));
  road->presenter_->onColourSample([weakRoad = std::weak_ptr(road)](const media::PresentedColourSample& sample) {
    if (const auto self = weakRoad.lock()) self->noteColourSample(sample);
  });
  return road;
}

PlayerVideoRoad::PlayerVideoRoad(PlayerRuntime runtime)
    : runtime_(std::move(runtime)),
      presenter_(media::VideoPresenter::create(*runtime_.clocks)),
      state_(lock_rank::kVideoState, "player video state"),
      diagnostics_(std::make_shared<core::SessionDiagnostics>(*runtime_.clocks)),
      // The worker runs where the access units arrive: an enqueue then
      // finds the ingress thread awake, and a picture costs no extra thread
      // hop before it reaches the decoder. The worker only submits and
      // awaits, so ingest never waits behind a decode.
      decodeQueue_(media::BoundedAsyncFrameQueue::create(*runtime_.mediaIngressQueue, kVideoDecodeQueueCapacity,
                                                         /*preserveFramesBeforeKeyframe=*/true)) {}

void PlayerVideoRoad::connect(Owner owner) { owner_ = std::move(owner); }

void PlayerVideoRoad::setRenderer(std::shared_ptr<PlayerRenderer> renderer) {
  std::shared_ptr<media::PresentationTarget> target = renderer ? renderer->presentationTarget() : nullptr;
  if (!target) target = std::move(renderer);
  presenter_->setTarget(std::move(target));
}

std::shared_ptr<core::SessionDiagnostics> PlayerVideoRoad::diagnostics() {
  return state_.with([&](PlayerVideoState&) { return diagnostics_; });
}

std::uint64_t PlayerVideoRoad::uptimeNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_.clocks->monotonicNow().time_since_epoch())
          .count());
}

void PlayerVideoRoad::onMainLoop(std::function<void(PlayerVideoRoad&)> work) {
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), work = std::move(work)] {
    if (const auto self = weakSelf.lock()) work(*self);
  });
}

bool PlayerVideoRoad::isCurrentPipelineAttempt(std::uint64_t generation,
                                               const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](const PlayerVideoState& video) {
    return generation == video.pipelineGeneration && attempt == video.pipelineAttemptID;
  });
}

std::uint64_t PlayerVideoRoad::beginNewPipelineGeneration(std::optional<platform::Uuid> attempt) {
  const auto generation = state_.with([&](PlayerVideoState& video) {
    ++video.pipelineGeneration;
    video.pipelineAttemptID = attempt;
    video.reviewSourceReference.reset();
    video.advertisedVideoBitDepth.reset();
    video.nextFrameNumber = 0;
    video.decodeRecovery = NativePlaybackDecodeRecoveryPolicy::State{};
    video.lastCleanStartKeyframeRequestNs = 0;
    video.ndiOutputColorFailureReported = false;
    video.playbackVideoCodec = transport::NativePlaybackVideoCodec{};
    video.sourceAutoColorConfig.reset();
    video.receivedColorConfig.reset();
    video.lastDetectedTransfer = color::TransferFunction::srgb;
    return video.pipelineGeneration;
  });
  // The replaced pipeline's pictures in flight are refused from here on,
  // and the presenter's colour count starts over.
  assertNoViewModelLockHeld();
  presenter_->begin(generation, attempt);
  return generation;
}

PlayerVideoRoad::PipelineStart PlayerVideoRoad::beginPipeline(std::optional<platform::Uuid> attempt) {
  PipelineStart start;
  start.generation = beginNewPipelineGeneration(attempt);
  // Picture memory of this session only: its decoders share it, the next
  // session never inherits it.
  auto pictureMemory = codecs::DecoderPictureMemory::create();
  auto decoder = makeVideoDecoder(pictureMemory);
  start.clock = std::make_shared<media::MediaPlaybackClock>(kPipelineClockLatencySeconds, *runtime_.clocks);
  start.playoutBuffer = std::make_shared<media::VideoPlayoutBuffer>(
      kPlayoutBufferCapacity, start.clock, media::VideoPlayoutPolicy::displayTimed, kPlayoutMaxFutureLeadSeconds);

  // The old decoder and buffer are released here, not stopped.
  std::shared_ptr<media::PlayerVideoDecoder> oldDecoder;
  std::shared_ptr<media::VideoPlayoutBuffer> oldBuffer;
  std::shared_ptr<core::SessionDiagnostics> oldDiagnostics;
  std::shared_ptr<codecs::DecoderPictureMemory> oldPictureMemory;
  auto diagnostics = std::make_shared<core::SessionDiagnostics>(*runtime_.clocks);
  state_.with([&](PlayerVideoState& video) {
    oldDiagnostics = std::exchange(diagnostics_, std::move(diagnostics));
    video.pictureWatchdog = {};
    oldDecoder = std::exchange(video.decoder, std::move(decoder));
    oldBuffer = std::exchange(video.playoutBuffer, start.playoutBuffer);
    oldPictureMemory = std::exchange(video.pictureMemory, std::move(pictureMemory));
  });
  assertNoViewModelLockHeld();
  presenter_->startPlayout(start.playoutBuffer);
  if (oldPictureMemory) oldPictureMemory->release();
  return start;
}

std::shared_ptr<media::PlayerVideoDecoder> PlayerVideoRoad::makeVideoDecoder(
    std::shared_ptr<codecs::DecoderPictureMemory> pictureMemory) const {
  auto config = media::playerDecoderConfig();
  config.pictureMemory = std::move(pictureMemory);
  if (runtime_.makeVideoDecoder) return runtime_.makeVideoDecoder(config);
  return media::makeVideoToolboxPlayerDecoder(config);
}

void PlayerVideoRoad::releasePictureMemory() {
  const auto memory = state_.with([](PlayerVideoState& video) { return std::exchange(video.pictureMemory, {}); });
  // Freed outside the lock; pictures still held are freed when dropped.
  if (memory) memory->release();
}

}  // namespace qel::app
