// The user's grade and the colour processing choices that travel with it:
// the ASC CDL, where the grade applies, what to do with HDR on an SDR
// target, and VideoProcessingSettings, which bundles them for the frame
// processor. Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "color/cube_lut.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {

// Luminance of SDR reference white in cd/m² (ITU-R BT.2408).
inline constexpr float defaultSDRReferenceWhiteNits = 203.0f;
// The nominal peak the frame processor assumes for an HLG display.
inline constexpr float defaultHLGDisplayPeakNits = 1000.0f;
// The HDR source peak assumed when nothing better is known.
inline constexpr float defaultHDRToSDRSourcePeakNits = 1000.0f;

enum class VideoGradingScope : std::uint8_t {
  previewOnly,       // the grade shows in the preview only
  streamAndPreview,  // the grade also goes into the stream
};

// ASC colour decision list, applied to non-linear code values per channel.
struct VideoCDL {
  std::array<float, 3> slope{1.0f, 1.0f, 1.0f};
  std::array<float, 3> offset{0.0f, 0.0f, 0.0f};
  std::array<float, 3> power{1.0f, 1.0f, 1.0f};
  float saturation = 1.0f;

  // Every component exactly at its identity value.
  bool isIdentity() const;

  friend bool operator==(const VideoCDL&, const VideoCDL&) = default;
};

// What happens to an HDR picture on an SDR target.
struct HDRToSDRPolicy {
  enum class Kind : std::uint8_t {
    bt2390,  // tone-map with the BT.2390 curve from sourcePeakNits
    reject,  // refuse the picture
  };

  Kind kind = Kind::bt2390;
  float sourcePeakNits = defaultHDRToSDRSourcePeakNits;  // meaningful for bt2390 only

  static constexpr HDRToSDRPolicy bt2390(float sourcePeakNits) { return {Kind::bt2390, sourcePeakNits}; }
  static constexpr HDRToSDRPolicy reject() { return {Kind::reject, 0.0f}; }

  // The peak only counts for bt2390.
  friend bool operator==(const HDRToSDRPolicy& a, const HDRToSDRPolicy& b) {
    return a.kind == b.kind && (a.kind == Kind::reject || a.sourcePeakNits == b.sourcePeakNits);
  }
};

// The default changes nothing: no override, no grade, grades kept to the
// preview, HDR tone-mapped from a 1000-nit peak on SDR targets.
struct VideoProcessingSettings {
  std::optional<core::VideoColorContract> sourceOverride{};
  std::optional<core::SignalRange> inputRangeOverride{};
  std::optional<CubeLUT> lut{};  // applied after the CDL
  std::optional<VideoCDL> cdl{};
  VideoGradingScope gradingScope = VideoGradingScope::previewOnly;
  HDRToSDRPolicy hdrToSDR{};
  float sdrReferenceWhiteNits = defaultSDRReferenceWhiteNits;
  float hlgDisplayPeakNits = defaultHLGDisplayPeakNits;

  // A LUT, or a CDL that is not the identity.
  bool appliesGrade() const;

  friend bool operator==(const VideoProcessingSettings&, const VideoProcessingSettings&) = default;
};

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::VideoGradingScope> {
  static constexpr std::array<std::string_view, 2> texts{"previewOnly", "streamAndPreview"};
};
}  // namespace qel::platform
