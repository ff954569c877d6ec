#include "conference/review/session_review_video_geometry.hpp"

#include <cmath>

namespace qel::conference {

namespace {

bool positive(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

std::optional<ReviewRect> SessionReviewVideoGeometry::videoRect(double aspectRatio, double containerWidth,
                                                                double containerHeight) {
  if (!positive(aspectRatio) || !positive(containerWidth) || !positive(containerHeight)) return std::nullopt;
  double width = containerWidth;
  double height = width / aspectRatio;
  if (height > containerHeight) {
    height = containerHeight;
    width = height * aspectRatio;
  }
  return ReviewRect{(containerWidth - width) / 2, (containerHeight - height) / 2, width, height};
}

}  // namespace qel::conference
