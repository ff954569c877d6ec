// The second half of a picture's road: on each display refresh, the picture
// due at the refresh's target time goes from the playout buffer to the
// renderer; a sample of them feeds colour detection.
//
// Why no picture of a torn-down, replaced or reset pipeline reaches the
// renderer once the teardown, the new pipeline's start or the reset has
// returned, although the renderer is called with the video state lock
// released:
// - A tick checks the identity (generation, attempt) and the presentation
//   epoch twice under the video state lock: once before it takes a picture
//   from the playout buffer (its ticket), once more right before the
//   submission, and that second check and the submission run inside the
//   presentation gate.
// - Whoever ends a pipeline (teardown's invalidation, a new generation)
//   changes the identity under the video state lock and then passes the
//   gate once (fencePresentation). A tick whose second check came first has
//   finished its submission when the fence returns, before the renderer's
//   presentation is reset; a tick checking after the change sees another
//   identity and drops its picture.
// - A reset keeps the identity: it empties the playout buffer, then grows
//   the presentation epoch under the lock, then fences, then resets the
//   renderer. A tick that took its picture before the buffer was emptied
//   holds the older epoch and drops it; a tick whose ticket carries the new
//   epoch took its picture after the buffer was emptied. The decode
//   operation's hand-off is gated the same way against the loss epoch, so
//   no older picture enters the buffer after it was emptied.
// The gate is held only around those renderer and playout-buffer calls,
// which do not wait on other threads; it ranks below every view-model lock,
// so none is held across them.
#include <chrono>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/color_revision_attachments.hpp"
#include "app/base/player_renderer.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/base/task_launch.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "media/video_playout_buffer.hpp"

namespace qel::app {
namespace {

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

void PlayerVideoRoad::tick(const DisplayTickContext& context) {
  // 1-2. The ticket: the identity is current; the tick is counted.
  const auto ticket = state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (!video.isPipeline(context.generation, context.attempt)) return std::nullopt;
    ++video.displayLinkTicks;
    return video.presentationEpoch;
  });
  if (!ticket) return;

  // 3-4. The target time and the picture due, with no lock held.
  assertNoViewModelLockHeld();
  platform::MediaTime target;
  std::optional<double> interval;
  if (const auto link = context.displayLink.lock()) {
    target = link->targetTimestamp();
    const double rate = link->refreshRate();
    if (rate > 0) interval = 1.0 / rate;
  } else {
    target = context.playoutBuffer->playbackClock()->hostNow();
  }
  const auto picture = context.playoutBuffer->frameForDisplay(target, interval);
  if (!picture) return;
  const auto stamp = readColorRevisionAttachments(*picture);
  const auto now = uptimeNs();

  // 5-8. The second check and the submission, inside the gate.
  std::uint64_t sampleNumber = 0;
  {
    const std::lock_guard gate(presentationGate_);
    const bool presentable = state_.with([&](PlayerVideoState& video) {
      if (!video.isPipeline(context.generation, context.attempt) || video.presentationEpoch != *ticket) return false;
      video.lastPresentedFrameAtNs = now;
      ++video.playoutPresentedFrames;
      if (stamp && *stamp == video.colorRevisionPolicy.current) sampleNumber = ++video.hdrDetectionFrameCount;
      return true;
    });
    if (!presentable) return;
    assertNoViewModelLockHeld();
    if (context.renderer && !outputTestRunning_.load(std::memory_order_acquire)) context.renderer->submit(picture);
  }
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
  onMainLoop([record = std::move(record)](PlayerVideoRoad& road) {
    if (road.owner_.decodedFormat) road.owner_.decodedFormat(record);
  });

  // 10. The transfer the picture carries, through the detection gate.
  const auto transfer = color::transferFunction(*picture);
  const auto revision = acceptDetectedTransfer(transfer, *stamp, context.generation, context.attempt);
  if (!revision) return;
  onMainLoop([revision = *revision, generation = context.generation, attempt = context.attempt,
              transfer](PlayerVideoRoad& road) {
    if (road.owner_.detectedTransfer) road.owner_.detectedTransfer(revision, generation, attempt, transfer);
  });
}

std::optional<std::uint64_t> PlayerVideoRoad::acceptDetectedTransfer(color::TransferFunction transfer,
                                                                     const media::MediaColorRevisionStamp& stamp,
                                                                     std::uint64_t generation,
                                                                     const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    if (transfer == video.lastDetectedTransfer) return std::nullopt;
    if (stamp != video.colorRevisionPolicy.current) return std::nullopt;
    video.colorRevisionPolicy.current.detectedTransfer = stamp.detectedTransfer + 1;
    video.lastDetectedTransfer = transfer;
    return video.colorRevisionPolicy.current.detectedTransfer;
  });
}

}  // namespace qel::app
