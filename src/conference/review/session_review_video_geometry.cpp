#include "conference/review/session_review_video_geometry.hpp"

#include <cmath>

namespace qel::conference {

double SessionReviewVideoGeometry::fittingAspectRatio(double aspectRatio) {
  if (!std::isfinite(aspectRatio) || aspectRatio <= kMinimumAspectRatio) return kMinimumAspectRatio;
  return aspectRatio;
}

ReviewRect SessionReviewVideoGeometry::videoRect(ReviewSize containerSize, double aspectRatio) {
  const double width = containerSize.width;
  const double height = containerSize.height;
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return {};
  const double aspect = fittingAspectRatio(aspectRatio);
  if (width / height > aspect) {
    const double fitted = aspect * height;
    return {(width - fitted) / 2, 0, fitted, height};
  }
  const double fitted = width / aspect;
  return {0, (height - fitted) / 2, width, fitted};
}

}  // namespace qel::conference
