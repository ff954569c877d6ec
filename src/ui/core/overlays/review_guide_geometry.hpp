// The frame arithmetic of the review guides: which part of the picture a
// frame preset keeps, as fractions of the picture.
#pragma once

#include <optional>

#include "ui/core/overlays/review_guide_preset.hpp"

namespace qel::ui {

// Fractions of the video picture: 0 is its left or top edge, 1 its right or
// bottom edge.
struct ReviewGuideNormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const ReviewGuideNormalizedRect&) const = default;
};

struct ReviewGuideGeometry {
  // The aspect (width over height) a frame preset cuts to; none for the others.
  static std::optional<double> targetAspect(ReviewGuidePreset preset);

  // The part of a picture of aspect `videoAspectRatio` that a frame preset
  // keeps: the full width and a cut height when the picture is no wider than
  // the target (letterbox), the full height and a cut width otherwise
  // (pillarbox). None for a preset that is not a frame, and for an aspect
  // that is not a positive finite number.
  static std::optional<ReviewGuideNormalizedRect> frameRect(ReviewGuidePreset preset, double videoAspectRatio);
};

}  // namespace qel::ui
