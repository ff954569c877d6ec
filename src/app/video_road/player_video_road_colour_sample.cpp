// What the presenter tells of a sampled presented picture (it counts each
// colour revision's pictures and examines the first ten, then every 60th):
// for a picture of the colour revision still current, its decoded-format
// record and a changed transfer go to the owner on the main loop. The road
// checks the revision against its own under the video state lock, so a
// picture stamped with an older revision (before a reset or a new colour
// state) is not reported.
#include "app/base/app_lock_ranks.hpp"
#include "app/video_road/player_video_road.hpp"
#include "color/video_color_signal.hpp"
#include "media/presented_colour_sampler.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {
namespace {

core::QELJSONValue decodedFormatFields(const media::PresentedColourSample& sample) {
  auto colour = core::QELJSONValue::fromEncodedJson(sample.detection.contract.toJson());
  // The object keeps its keys sorted, so the written order is the JSON
  // encoder's, not the list's.
  return core::QELJSONValue::object({
      {"width", core::QELJSONValue::number(sample.width)},
      {"height", core::QELJSONValue::number(sample.height)},
      {"pixelFormat", core::QELJSONValue::number(static_cast<double>(sample.pixelFormat))},
      {"colour", std::move(colour)},
      {"colourHasAssumptions", core::QELJSONValue::boolean(sample.detection.hasAssumptions())},
      {"evidence", core::QELJSONValue::string("decoded pixel buffer attachments and storage format")},
  });
}

}  // namespace

void PlayerVideoRoad::noteColourSample(const media::PresentedColourSample& sample) {
  const bool current = state_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(sample.generation, sample.attempt) && sample.stamp == video.colorRevisionPolicy.current;
  });
  if (!current) return;

  // 1. The decoded-format record.
  const auto& detection = sample.detection;
  DecodedFormatRecord record{.generation = sample.generation,
                             .attempt = sample.attempt,
                             .color = detection.contract,
                             .assumedPrimaries = detection.assumedPrimaries,
                             .assumedTransfer = detection.assumedTransfer,
                             .assumedMatrix = detection.assumedMatrix,
                             .fields = decodedFormatFields(sample)};
  onMainLoop([record = std::move(record)](PlayerVideoRoad& road) {
    if (road.owner_.decodedFormat) road.owner_.decodedFormat(record);
  });

  // 2. The transfer the picture carries, through the detection gate. The
  // presenter then counts on under the new revision: pictures still
  // stamped with the old one are no longer counted.
  const auto revision = acceptDetectedTransfer(sample.transfer, sample.stamp, sample.generation, sample.attempt);
  if (!revision) return;
  assertNoViewModelLockHeld();
  presenter_->followColourRevision(sample.generation, sample.attempt,
                                   {.colorState = sample.stamp.colorState, .detectedTransfer = *revision});
  onMainLoop([revision = *revision, generation = sample.generation, attempt = sample.attempt,
              transfer = sample.transfer](PlayerVideoRoad& road) {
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
