// The second half of a picture's road: on each display refresh, the picture
// due at the refresh's target time goes from the playout buffer to the
// renderer; a sample of them feeds colour detection.
#include <chrono>

#include "app/color_revision_attachments.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/task_launch.hpp"
#include "color/video_color_signal.hpp"
#include "media/display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "color/core_video_color_metadata.hpp"

namespace qel::app {
namespace {

// Carries a due picture to the renderer and, for some pictures, on to colour detection.
// handleDisplayLinkTick holds the video state from its second pipeline check until the picture is
// submitted, then lets go before the detection work. acceptDetectedTransfer takes the lock again
// and decides whether the transfer found is news; if so it raises the colour revision. Results
// reach the published state through main-loop tasks that hold the view model weakly.
std::uint64_t tickUptimeNs(const platform::Clocks& clocks) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonicNow().time_since_epoch()).count());
}

// The colour contract is nested by way of its own JSON text, so the record carries the same fields
// as toJson writes.
core::QELJSONValue decodedFormatFields(const platform::PixelBuffer& picture,
                                       const color::VideoColorDetection& detection) {
  auto colour = core::QELJSONValue::fromEncodedJson(detection.contract.toJson());
  // The object keeps its keys sorted, so the written order is the JSON
  // encoder's, not the list's.
  return core::QELJSONValue::object({
      {"width", core::QELJSONValue::number(picture.width())},
      {"height", core::QELJSONValue::number(picture.height())},
      {"pixelFormat", core::QELJSONValue::number(static_cast<double>(picture.pixelFormat()))},
      {"colour", std::move(colour)},
      {"colourHasAssumptions", core::QELJSONValue::boolean(detection.hasAssumptions())},
      {"evidence", core::QELJSONValue::string("decoded pixel buffer attachments and storage format")},
  });
}

}  // namespace

void PlayerViewModel::handleDisplayLinkTick(const DisplayTickContext& context) {
  // 1.
  const auto self = context.viewModel.lock();
  // A tick can still arrive for a replaced pipeline; it must not count towards the new one.
  if (!self || !self->isCurrentPipelineAttempt(context.generation, context.attempt)) return;
  auto& videoState = self->videoState_;
  // 2.
  videoState.with([](PlayerVideoState& video) { ++video.displayLinkTicks; });
  // 3.
  platform::MediaTime target;
  // Stays empty when the link is gone or reports no rate, which also avoids dividing by zero. 60
  // Hz gives about 0.0167 s.
  std::optional<double> interval;
  if (const auto link = context.displayLink.lock()) {
    target = link->targetTimestamp();
    const double rate = link->refreshRate();
    if (rate > 0) interval = 1.0 / rate;
  } else {
    // Without a link the playout clock's present host time stands in for the refresh's target.
    target = context.playoutBuffer->playbackClock()->hostNow();
  }
  // 4-8.
  std::shared_ptr<platform::PixelBuffer> picture;
  std::optional<media::MediaColorRevisionStamp> stamp;
  std::uint64_t sampleNumber = 0;
  {
    // Held through the submit: the generation cannot change between the check and the renderer, so
    // an old pipeline's picture does not follow a new one's. The check is repeated because the
    // first one had already let go of the state.
    auto video = videoState.lock();
    if (video->pipelineGeneration != context.generation || video->pipelineAttemptID != context.attempt) return;
    picture = context.playoutBuffer->frameForDisplay(target, interval);
    // With nothing due, the tick stays counted but the time of the last presented picture does not
    // move.
    if (!picture) return;
    video->lastPresentedFrameAtNs = tickUptimeNs(*self->runtime_.clocks);
    if (context.renderer) context.renderer->submit(picture);
    ++video->playoutPresentedFrames;
    stamp = readColorRevisionAttachments(*picture);
    // A picture stamped under an earlier colour revision is still shown, but it neither counts
    // towards the sampling nor feeds detection.
    if (!stamp || *stamp != video->colorRevisionPolicy.current) return;
    sampleNumber = ++video->hdrDetectionFrameCount;
  }
  // Reading the colour description happens outside the lock, and just for the sampled pictures.
  if (!isColorDetectionSample(sampleNumber)) return;

  // 9. The decoded-format record.
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*picture);
  DecodedFormatRecord record{.generation = context.generation,
                             .attempt = context.attempt,
                             .color = detection.contract,
                             .assumedPrimaries = detection.assumedPrimaries,
                             .assumedTransfer = detection.assumedTransfer,
                             .assumedMatrix = detection.assumedMatrix,
                             .fields = decodedFormatFields(*picture, detection)};
  launchIsolatedTask(*self->runtime_.mainLoop, [weakSelf = context.viewModel, record = std::move(record)] {
    if (const auto owner = weakSelf.lock()) owner->publishDecodedFormatEvidence(record);
  });

  // 10. The transfer the picture carries, through the detection gate.
  const auto transfer = color::transferFunction(*picture);
  // The stamp goes along because the revision may have moved while detection ran unlocked.
  const auto revision = self->acceptDetectedTransfer(transfer, *stamp, context.generation, context.attempt);
  if (!revision) return;
  launchIsolatedTask(*self->runtime_.mainLoop, [weakSelf = context.viewModel, revision = *revision,
                                                generation = context.generation, attempt = context.attempt, transfer] {
    if (const auto owner = weakSelf.lock()) owner->publishDetectedTransfer(revision, generation, attempt, transfer);
  });
}

// Returns the new revision number, or nothing when the pipeline was replaced, the transfer is the
// one already known, or the picture's stamp is out of date. Check and update share one lock, so a
// change is accepted once.
std::optional<std::uint64_t> PlayerViewModel::acceptDetectedTransfer(color::TransferFunction transfer,
                                                                     const media::MediaColorRevisionStamp& stamp,
                                                                     std::uint64_t generation,
                                                                     const std::optional<platform::Uuid>& attempt) {
  return videoState_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (video.pipelineGeneration != generation || video.pipelineAttemptID != attempt) return std::nullopt;
    if (transfer == video.lastDetectedTransfer) return std::nullopt;
    if (stamp != video.colorRevisionPolicy.current) return std::nullopt;
    // A stamp at 3 moves the policy to 4. Pictures still stamped 3 then fail the comparison in the
    // tick and cannot trigger the same change again.
    video.colorRevisionPolicy.current.detectedTransfer = stamp.detectedTransfer + 1;
    video.lastDetectedTransfer = transfer;
    return video.colorRevisionPolicy.current.detectedTransfer;
  });
}

}  // namespace qel::app
