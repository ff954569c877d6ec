#include "core/review_frame_reference.hpp"

namespace qel::core {

using platform::Json;
using platform::JsonResult;

ReviewFrameReference ReviewFrameReference::withFrame(std::int64_t mediaTimeUs, std::int64_t sourceWidth,
                                                     std::int64_t sourceHeight) const {
  ReviewFrameReference copy = *this;
  copy.mediaTimeUs = std::to_string(mediaTimeUs);
  copy.sourceWidth = sourceWidth;
  copy.sourceHeight = sourceHeight;
  return copy;
}

Json ReviewFrameReference::toJson() const {
  return Json{
      {"streamId", streamId},
      {"streamStartTime", streamStartTime},
      {"sourceName", sourceName},
      {"mediaTimeUs", mediaTimeUs},
      {"rateNumerator", rateNumerator},
      {"rateDenominator", rateDenominator},
      {"sourceWidth", sourceWidth},
      {"sourceHeight", sourceHeight},
  };
}

JsonResult<ReviewFrameReference> ReviewFrameReference::fromJson(const Json& value, std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());

  auto text = [&](std::string_view key) {
    return platform::requiredJsonMember(value, path, key, platform::jsonString);
  };
  auto integer = [&](std::string_view key) {
    return platform::requiredJsonMember(value, path, key, platform::jsonInteger<std::int64_t>);
  };

  auto streamId = text("streamId");
  if (!streamId) return std::unexpected(streamId.error());
  auto streamStartTime = text("streamStartTime");
  if (!streamStartTime) return std::unexpected(streamStartTime.error());
  auto sourceName = text("sourceName");
  if (!sourceName) return std::unexpected(sourceName.error());
  auto mediaTimeUs = text("mediaTimeUs");
  if (!mediaTimeUs) return std::unexpected(mediaTimeUs.error());
  auto rateNumerator = integer("rateNumerator");
  if (!rateNumerator) return std::unexpected(rateNumerator.error());
  auto rateDenominator = integer("rateDenominator");
  if (!rateDenominator) return std::unexpected(rateDenominator.error());
  auto sourceWidth = integer("sourceWidth");
  if (!sourceWidth) return std::unexpected(sourceWidth.error());
  auto sourceHeight = integer("sourceHeight");
  if (!sourceHeight) return std::unexpected(sourceHeight.error());

  return ReviewFrameReference{std::move(*streamId),    std::move(*streamStartTime), std::move(*sourceName),
                              std::move(*mediaTimeUs), *rateNumerator,              *rateDenominator,
                              *sourceWidth,            *sourceHeight};
}

}  // namespace qel::core
