// The pictures the presenter put on screen: the last one's time is kept for
// the statistics' "playing" reading, and a sample of each colour revision's
// pictures (the first ten, then every 60th) is examined, its decoded-format record and a changed transfer go to
// the owner on the main loop. Counting here, after the presentation, keeps
// the colour revision with the road: a picture stamped with an older
// revision (before a reset or a new colour state) is not counted.
#include "app/base/color_revision_attachments.hpp"
#include "app/video_road/player_video_road.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "media/video_presenter.hpp"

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

void PlayerVideoRoad::notePresented(const media::VideoPresenter::Presented& presented) {
  const auto& picture = presented.picture;
  if (!picture) return;
  const auto stamp = readColorRevisionAttachments(*picture);
  const auto sampleNumber = state_.with([&](PlayerVideoState& video) -> std::uint64_t {
    if (!video.isPipeline(presented.generation, presented.attempt)) return 0;
    video.lastPresentedFrameAtNs = presented.presentedAtNs;
    if (!stamp || *stamp != video.colorRevisionPolicy.current) return 0;
    return ++video.hdrDetectionFrameCount;
  });
  if (!isColorDetectionSample(sampleNumber)) return;

  // 1. The decoded-format record.
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*picture);
  DecodedFormatRecord record{.generation = presented.generation,
                             .attempt = presented.attempt,
                             .color = detection.contract,
                             .assumedPrimaries = detection.assumedPrimaries,
                             .assumedTransfer = detection.assumedTransfer,
                             .assumedMatrix = detection.assumedMatrix,
                             .fields = decodedFormatFields(*picture, detection)};
  onMainLoop([record = std::move(record)](PlayerVideoRoad& road) {
    if (road.owner_.decodedFormat) road.owner_.decodedFormat(record);
  });

  // 2. The transfer the picture carries, through the detection gate.
  const auto transfer = color::transferFunction(*picture);
  const auto revision = acceptDetectedTransfer(transfer, *stamp, presented.generation, presented.attempt);
  if (!revision) return;
  onMainLoop([revision = *revision, generation = presented.generation, attempt = presented.attempt,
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
