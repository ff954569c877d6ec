#include "media/presentation_color_plan.hpp"

#include "color/gpu/bt2390_tone_map.hpp"
#include "color/video_display_color_space.hpp"

namespace qel::media {

namespace p = platform;
using core::VTColorPrimaries;
using core::VTTransferFunction;

namespace {

VTColorPrimaries colorPlanTargetFamily(VTColorPrimaries primaries) {
  switch (primaries) {
    case VTColorPrimaries::displayP3:
    case VTColorPrimaries::dciP3: return VTColorPrimaries::displayP3;
    case VTColorPrimaries::bt2020: return VTColorPrimaries::bt2020;
    default: return VTColorPrimaries::bt709;
  }
}

std::optional<p::ColorSpace> colorPlanExtendedLinear(VTColorPrimaries primaries) {
  switch (colorPlanTargetFamily(primaries)) {
    case VTColorPrimaries::displayP3: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearDisplayP3);
    case VTColorPrimaries::bt2020: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearITUR_2020);
    default: return p::ColorSpace::named(p::kCGColorSpaceExtendedLinearSRGB);
  }
}

bool colorPlanPassthroughAllowed(const core::VideoColorContract& c, bool shaderConversion) {
  if (shaderConversion) return false;
  const auto P = c.primaries;
  const auto T = c.transfer;
  return (P == VTColorPrimaries::bt709 && (T == VTTransferFunction::bt709 || T == VTTransferFunction::srgb)) ||
         (P == VTColorPrimaries::displayP3 && T == VTTransferFunction::srgb) ||
         (P == VTColorPrimaries::bt2020 && T == VTTransferFunction::bt709);
}

}  // namespace

color::Matrix3x3f identityGamut() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

PresentationColorPlan presentationColorPlan(const core::VideoColorContract& contract, bool hdrOutput,
                                            bool shaderConversion, ViewerColorProfile profile,
                                            const std::optional<p::ColorSpace>& nativeColorSpace) {
  // Every space this layer models is an RGB space, so a native space is
  // never ruled out by its model here.
  const auto P = contract.primaries;
  const auto T = contract.transfer;
  const bool srgbPreviewOf709 =
      profile == ViewerColorProfile::sRGBPreview && P == VTColorPrimaries::bt709 && T == VTTransferFunction::bt709;
  const auto C = color::VideoDisplayColorSpace::colorSpace(contract);
  const auto gamutTo = [P](VTColorPrimaries target) { return color::VideoGamutTransform::matrix(P, target); };

  if (nativeColorSpace) return {nativeColorSpace, nativeColorSpace, std::nullopt, identityGamut()};
  if (hdrOutput) {
    if (C) return {C, C, std::nullopt, identityGamut()};
    if (T == VTTransferFunction::pq) {
      return {p::ColorSpace::named(p::kCGColorSpaceITUR_2100_PQ), std::nullopt, 6u, gamutTo(VTColorPrimaries::bt2020)};
    }
    return {p::ColorSpace::named(p::kCGColorSpaceITUR_2100_HLG), std::nullopt, 7u, gamutTo(VTColorPrimaries::bt2020)};
  }
  if (colorPlanPassthroughAllowed(contract, shaderConversion)) {
    if (srgbPreviewOf709) return {p::ColorSpace::sRGB(), p::ColorSpace::sRGB(), std::nullopt, identityGamut()};
    return {C, C, std::nullopt, identityGamut()};
  }
  const auto linearSRGB = p::ColorSpace::named(p::kCGColorSpaceExtendedLinearSRGB);
  if (T == VTTransferFunction::pq) return {linearSRGB, C, 0u, gamutTo(VTColorPrimaries::bt709)};
  if (T == VTTransferFunction::hlg) return {linearSRGB, C, 1u, gamutTo(VTColorPrimaries::bt709)};
  const auto family = gamutTo(colorPlanTargetFamily(P));
  if (T == VTTransferFunction::gamma26) return {colorPlanExtendedLinear(P), C, 5u, family};
  if (T == VTTransferFunction::srgb) return {colorPlanExtendedLinear(P), C, 4u, family};
  if (srgbPreviewOf709) return {colorPlanExtendedLinear(P), p::ColorSpace::sRGB(), 4u, family};
  return {colorPlanExtendedLinear(P), C, 3u, family};
}

float toneMapPeakNits(std::optional<std::uint32_t> peakCode) {
  if (!peakCode || *peakCode < 1000000u || *peakCode > 100000000u) return 1000.0f;
  return static_cast<float>(*peakCode / 10000.0);
}

std::optional<std::uint32_t> streamPeakCode(const std::optional<color::HDRMetadata>& metadata) {
  if (!metadata) return std::nullopt;
  return metadata->maxLuminanceCode();
}

}  // namespace qel::media
