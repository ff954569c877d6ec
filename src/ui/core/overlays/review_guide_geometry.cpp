/*
 * Computes the centred part of a picture that a frame preset keeps, from the ratio of the
 * picture's aspect to the target's.
 */
#include "ui/core/overlays/review_guide_geometry.hpp"

#include <cmath>

namespace qel::ui {

std::optional<double> ReviewGuideGeometry::targetAspect(ReviewGuidePreset preset) {
  switch (preset) {
    case ReviewGuidePreset::frame4x3: return 4.0 / 3.0;
    case ReviewGuidePreset::frame185: return 1.85;
    case ReviewGuidePreset::frame239: return 2.39;
    case ReviewGuidePreset::frame9x16: return 0.5625;
    case ReviewGuidePreset::off:
    case ReviewGuidePreset::safeAreas:
    case ReviewGuidePreset::center: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ReviewGuideNormalizedRect> ReviewGuideGeometry::frameRect(ReviewGuidePreset preset,
                                                                        double videoAspectRatio) {
  const double a = videoAspectRatio;
  if (!std::isfinite(a) || a <= 0) return std::nullopt;
  const std::optional<double> target = targetAspect(preset);
  if (!target) return std::nullopt;
  // A 16:9 picture cut to 2.39 keeps a height of about 0.744, starting at about 0.128. Equal
  // aspects also land here and keep the whole picture.
  if (a <= *target) {
    const double height = a / *target;
    return ReviewGuideNormalizedRect{0, (1 - height) * 0.5, 1, height};
  }
  // The picture is wider than the target here, so the width stays below 1: 16:9 cut to 4:3 keeps
  // 0.75, starting at 0.125.
  const double width = *target / a;
  return ReviewGuideNormalizedRect{(1 - width) * 0.5, 0, width, 1};
}

}  // namespace qel::ui
