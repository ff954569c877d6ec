// The enumerations of encoder and output settings: rate control, the
// speed/quality preset, the latency behaviour of the encoder and the output
// resolutions offered for a stream. Each travels as its raw value text (see
// the WireNames specialisations below); a behaviour mode or an output
// resolution is identified by that text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::core {

enum class RateControl : std::uint8_t { cbr, vbr, crf };
enum class EncodingPreset : std::uint8_t { speed, balanced, quality };
enum class EncoderBehaviorMode : std::uint8_t { lowLatency, balanced, fidelity };
enum class OutputResolution : std::uint8_t { sourceNative, hd1080p, dci2k, uhd, dci4k };

// ---- EncoderBehaviorMode ------------------------------------------------------

std::string_view displayName(EncoderBehaviorMode mode);  // "Low Latency", "Balanced", "Fidelity"
std::string_view shortName(EncoderBehaviorMode mode);    // "Latency", "Balanced", "Fidelity"

// The frame delay the encoder may use for reordering and lookahead: none at
// low latency, more as fidelity matters more (twice the code).
constexpr std::int64_t maxFrameDelayCount(EncoderBehaviorMode mode) { return 2 * static_cast<std::int64_t>(mode); }

constexpr std::int64_t suggestedMaxPendingFrames(EncoderBehaviorMode mode) {
  return mode == EncoderBehaviorMode::balanced ? 3 : 2;
}

constexpr double keyframeIntervalSeconds(EncoderBehaviorMode mode) {
  switch (mode) {
    case EncoderBehaviorMode::lowLatency: return 1.5;
    case EncoderBehaviorMode::balanced: return 2.0;
    case EncoderBehaviorMode::fidelity: return 3.0;
  }
  return 2.0;
}

// Frames between keyframes at `frameRate`: the mode's interval in seconds
// times the rate, rounded, at least 1. A rate that is not positive and finite
// gives 50. A product beyond the int64 range saturates at its maximum.
std::int64_t keyframeInterval(EncoderBehaviorMode mode, double frameRate);

// ---- OutputResolution -------------------------------------------------------------

struct OutputDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const OutputDimensions&, const OutputDimensions&) = default;
};

// The raw value doubles as the name shown to the user ("Source", "1080p", ...).
std::string_view displayName(OutputResolution resolution);

// The picture size of `resolution`; `sourceNative` keeps the source's size.
OutputDimensions dimensions(OutputResolution resolution, std::int64_t sourceWidth, std::int64_t sourceHeight);

}  // namespace qel::core

namespace qel::platform {
template <>
struct WireNames<core::RateControl> {
  static constexpr std::array<std::string_view, 3> texts{"cbr", "vbr", "crf"};
};
template <>
struct WireNames<core::EncodingPreset> {
  static constexpr std::array<std::string_view, 3> texts{"speed", "balanced", "quality"};
};
template <>
struct WireNames<core::EncoderBehaviorMode> {
  static constexpr std::array<std::string_view, 3> texts{"low-latency", "balanced", "fidelity"};
};
template <>
struct WireNames<core::OutputResolution> {
  static constexpr std::array<std::string_view, 5> texts{"Source", "1080p", "2K DCI", "UHD", "4K DCI"};
};
}  // namespace qel::platform
