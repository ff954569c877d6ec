// The presentation colour plan: for a frame's colour contract, whether the
// output is HDR, whether the shaders convert, the viewer profile and the
// screen's native space, which colour space the view port shows, which
// space describes the source, and the transfer code and gamut matrix the
// shaders apply. First matching rule wins; see presentationColorPlan.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "color/color_configuration.hpp"
#include "color/video_gamut_transform.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/media/color_space.hpp"

namespace qel::media {

struct PresentationColorPlan {
  std::optional<platform::ColorSpace> layerColorSpace;  // none: no display space for this combination
  std::optional<platform::ColorSpace> sourceColorSpace;
  std::optional<std::uint32_t> transferID;
  color::Matrix3x3f displayGamut{};

  friend bool operator==(const PresentationColorPlan&, const PresentationColorPlan&) = default;
};

color::Matrix3x3f identityGamut();

PresentationColorPlan presentationColorPlan(const core::VideoColorContract& contract, bool hdrOutput,
                                            bool shaderConversion, ViewerColorProfile profile,
                                            const std::optional<platform::ColorSpace>& nativeColorSpace);

// The tone map's source peak in cd/m² for a peak code in 0.0001 cd/m²:
// code / 10000 within 1000000...100000000, else 1000.
float toneMapPeakNits(std::optional<std::uint32_t> peakCode);

// The stream's peak code from its HDR metadata (exact code, else whole
// cd/m² × 10000 saturated); none without metadata.
std::optional<std::uint32_t> streamPeakCode(const std::optional<color::HDRMetadata>& metadata);

}  // namespace qel::media
