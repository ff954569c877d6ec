/*
 * Maps canvas positions into the picture, taking the fit from the review's video geometry.
 * normalizedPoint divides by the same rectangle that videoRect gives callers for hit tests, so
 * both agree on where the picture lies.
 */
#include "app/conference/drawing_canvas_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qel::app {

namespace {

float unitCoordinate(double value) {
  const auto narrowed = static_cast<float>(value);
  if (!(narrowed > 0)) return 0;  // NaN too
  return std::min(narrowed, 1.0F);
}

}  // namespace

double canvasAspectRatio(double videoAspectRatio) {
  return conference::SessionReviewVideoGeometry::fittingAspectRatio(videoAspectRatio);
}

CanvasRect videoRect(CanvasSize canvas, double videoAspectRatio) {
  return conference::SessionReviewVideoGeometry::videoRect(canvas, videoAspectRatio);
}

// The comparisons are negated so that a NaN width or height counts as empty too.
bool rectIsEmpty(const CanvasRect& rect) { return !(rect.width > 0) || !(rect.height > 0); }

bool rectContains(const CanvasRect& rect, CanvasPoint point) {
  if (rectIsEmpty(rect)) return false;
  return point.x >= rect.x && point.x < rect.x + rect.width && point.y >= rect.y && point.y < rect.y + rect.height;
}

conference::NormalizedPoint normalizedPoint(CanvasPoint point, CanvasSize canvas, double videoAspectRatio) {
  const CanvasRect rect = videoRect(canvas, videoAspectRatio);
  if (rectIsEmpty(rect)) return {.x = 0, .y = 0, .pressure = 1};
  // With the picture at x 100 and 800 wide, x 300 gives 0.25, while x 950 gives 1.0625 and is
  // clamped to 1.
  return {.x = unitCoordinate((point.x - rect.x) / rect.width),
          .y = unitCoordinate((point.y - rect.y) / rect.height),
          .pressure = 1};
}

}  // namespace qel::app
