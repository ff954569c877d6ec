// The settings vocabulary of the video scopes: which scopes exist, the unit
// of the level scopes' vertical axis, sampling detail, trace brightness and
// the gamut guides.
//
// Each enumeration persists as its wire text (platform::toWire/fromWire,
// exact match only); the scopes panel stores them under its own keys and
// completes a stored list of kinds in allWireCases order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "color/scopes/scope_point.hpp"
#include "color/scopes/scope_transfer_tag.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {

enum class VideoScopeKind : std::uint8_t { waveform, parade, vectorscope, cie, histogram, diamond };
enum class VideoScopeScale : std::uint8_t { nits, percent, code };
enum class VideoScopeDetail : std::uint8_t { normal, high };
enum class VideoScopeTrace : std::uint8_t { low, normal, high };
enum class VideoScopeGamut : std::uint8_t { rec709, p3, rec2020 };

// "Waveform", "Parade", "Vectorscope", "CIE xy", "Histogram", "Diamond".
std::string_view title(VideoScopeKind kind);
// "Rec.709", "P3", "Rec.2020".
std::string_view title(VideoScopeGamut gamut);

// Trace brightness multiplier: 0.5, 1.0, 2.5.
float gain(VideoScopeTrace trace);

// The scale an axis is actually labelled in: nits only means something for
// a PQ signal, so for any other transfer (or none) it falls back to percent.
VideoScopeScale effective(VideoScopeScale scale, std::optional<ScopeTransferTag> tag);

// The gamut's primaries, red, green, blue (ITU-R BT.709, P3, ITU-R BT.2020).
const ScopeTriangle& trianglePoints(VideoScopeGamut gamut);

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::VideoScopeKind> {
  static constexpr std::array<std::string_view, 6> texts{"waveform", "parade",    "vectorscope",
                                                         "cie",      "histogram", "diamond"};
};
template <>
struct WireNames<color::VideoScopeScale> {
  static constexpr std::array<std::string_view, 3> texts{"nits", "percent", "code"};
};
template <>
struct WireNames<color::VideoScopeDetail> {
  static constexpr std::array<std::string_view, 2> texts{"normal", "high"};
};
template <>
struct WireNames<color::VideoScopeTrace> {
  static constexpr std::array<std::string_view, 3> texts{"low", "normal", "high"};
};
template <>
struct WireNames<color::VideoScopeGamut> {
  static constexpr std::array<std::string_view, 3> texts{"rec709", "p3", "rec2020"};
};
}  // namespace qel::platform
