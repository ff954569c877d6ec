// Where the picture lies on the drawing canvas, and how a point of the
// canvas becomes a point of a stroke. Strokes travel in coordinates of the
// picture (0 to 1 across it), so a mark keeps its place on the picture on
// every participant's screen whatever the shape of their window.
#pragma once

#include "conference/drawing/normalized_point.hpp"
#include "conference/review/session_review_video_geometry.hpp"

namespace qel::app {

using CanvasRect = conference::ReviewRect;

using CanvasSize = conference::ReviewSize;

struct CanvasPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CanvasPoint&, const CanvasPoint&) = default;
};

// The aspect the canvas fits the picture with: at least 0.0001. A NaN or
// infinite aspect (a stream that has not described itself, or one that
// lies) counts as 0.0001 too, so no rectangle or point built from it is NaN:
// those points would be published to the room.
double canvasAspectRatio(double videoAspectRatio);

// The picture fitted whole and centred, with bars above and below or left
// and right; all zero when the canvas has no area.
CanvasRect videoRect(CanvasSize canvas, double videoAspectRatio);

// Half-open, as a view's hit test is: the right and bottom edges are
// outside. An empty rectangle holds nothing.
bool rectContains(const CanvasRect& rect, CanvasPoint point);
bool rectIsEmpty(const CanvasRect& rect);

// The point in picture coordinates, each clamped to 0...1 (a drag that
// leaves the picture draws along its edge), pressure 1; (0, 0) when the
// picture has no area.
conference::NormalizedPoint normalizedPoint(CanvasPoint point, CanvasSize canvas, double videoAspectRatio);

}  // namespace qel::app
