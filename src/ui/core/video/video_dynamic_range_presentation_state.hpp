// How a video view really presents its picture: plain SDR, extended dynamic
// range output, or HDR content that the screen shows tone-mapped to SDR.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::ui {

enum class VideoDynamicRangePresentationState : std::uint8_t { sdr, xdrActive, hdrToneMappedToSDR };

// The state's text ("SDR presentation", ...); it is also its JSON form.
std::string_view rawValue(VideoDynamicRangePresentationState state);
// No value for any other text.
std::optional<VideoDynamicRangePresentationState> videoDynamicRangePresentationState(std::string_view raw);

void to_json(platform::Json& json, VideoDynamicRangePresentationState state);
platform::JsonResult<VideoDynamicRangePresentationState> decodeVideoDynamicRangePresentationState(
    const platform::Json& json);

struct VideoDynamicRangePresentationClassifier {
  VideoDynamicRangePresentationClassifier() = delete;

  // Only the screen's current headroom counts, never its potential one.
  static VideoDynamicRangePresentationState classify(bool hdrEnabled, float currentHeadroom,
                                                     bool layerWantsExtendedDynamicRange,
                                                     bool layerPixelFormatIsHalfFloat, bool layerHasColorSpace);
};

}  // namespace qel::ui
