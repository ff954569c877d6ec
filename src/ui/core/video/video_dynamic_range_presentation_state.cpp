/*
 * Converts presentation states to text and back through one table, and classifies a view's state
 * from the HDR switch, the screen's headroom and three layer properties. The JSON functions go
 * through the same table, so changing a text there also changes which stored values still decode.
 */
#include "ui/core/video/video_dynamic_range_presentation_state.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace qel::ui {

namespace {

using State = VideoDynamicRangePresentationState;

// The first row doubles as the fallback of rawValue, so SDR has to stay in front.
constexpr std::array<std::pair<State, std::string_view>, 3> kRawValues{{
    {State::sdr, "SDR presentation"},
    {State::xdrActive, "XDR presentation active"},
    {State::hdrToneMappedToSDR, "HDR tone-mapped to SDR"},
}};

}  // namespace

std::string_view rawValue(State state) {
  for (const auto& [candidate, raw] : kRawValues) {
    if (candidate == state) return raw;
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a bad integer.
  return kRawValues[0].second;
}

std::optional<State> videoDynamicRangePresentationState(std::string_view raw) {
  // The match is exact, including case and spaces.
  for (const auto& [state, candidate] : kRawValues) {
    if (candidate == raw) return state;
  }
  return std::nullopt;
}

void to_json(platform::Json& json, State state) { json = std::string(rawValue(state)); }

platform::JsonResult<State> decodeVideoDynamicRangePresentationState(const platform::Json& json) {
  // The type is checked first because get_ref throws when the value is not a string.
  if (!json.is_string()) return std::unexpected(platform::JsonError::typeMismatch("", "string"));
  const auto state = videoDynamicRangePresentationState(json.get_ref<const std::string&>());
  if (!state) {
    return std::unexpected(platform::JsonError::dataCorrupted("", "not a dynamic-range presentation state"));
  }
  return *state;
}

State VideoDynamicRangePresentationClassifier::classify(bool hdrEnabled, float currentHeadroom,
                                                        bool layerWantsExtendedDynamicRange,
                                                        bool layerPixelFormatIsHalfFloat, bool layerHasColorSpace) {
  if (!hdrEnabled) return State::sdr;
  // Compared as 32-bit floats: exactly 1.05 and a non-number do not count.
  const bool screenInExtendedRange = currentHeadroom > 1.05f;
  // One missing condition is enough to lose extended range: with HDR on and a headroom of 2.0, a
  // half-float layer without a colour space still counts as tone-mapped.
  if (screenInExtendedRange && layerWantsExtendedDynamicRange && layerPixelFormatIsHalfFloat && layerHasColorSpace) {
    return State::xdrActive;
  }
  return State::hdrToneMappedToSDR;
}

}  // namespace qel::ui
