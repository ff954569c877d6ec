/*
 * Gathers drag points into currentStroke_ and, when the drag ends, appends the stroke to the
 * owner's list through the binding before the callback hears of it.
 */
#include "ui/core/overlays/drawing_canvas_gesture.hpp"

#include <utility>

namespace qel::ui {

DrawingCanvasGesture::DrawingCanvasGesture(Binding<std::vector<DrawingStroke>> strokes, SrgbColor strokeColor,
                                           double lineWidth, std::function<void(const DrawingStroke&)> onStrokeComplete)
    : strokes_(std::move(strokes)),
      strokeColor_(strokeColor),
      lineWidth_(lineWidth),
      onStrokeComplete_(std::move(onStrokeComplete)) {}

void DrawingCanvasGesture::dragChanged(PlanePoint location) {
  if (!currentStroke_) currentStroke_ = DrawingStroke{platform::Uuid::generate(), {}, strokeColor_, lineWidth_};
  currentStroke_->points.push_back(location);
}

void DrawingCanvasGesture::dragEnded() {
  // Emptied before the owner's binding and callback run, so code they call finds no stroke in
  // progress; a second end without a new drag returns below.
  std::optional<DrawingStroke> finished = std::exchange(currentStroke_, std::nullopt);
  if (!finished) return;
  std::vector<DrawingStroke> strokes = strokes_.get();
  strokes.push_back(*finished);
  strokes_.set(std::move(strokes));
  if (onStrokeComplete_) onStrokeComplete_(*finished);
}

void DrawingCanvasGesture::clear() { strokes_.set({}); }

std::vector<DrawingStroke> DrawingCanvasGesture::drawnStrokes() const {
  std::vector<DrawingStroke> drawn;
  // A stroke of one point, such as a click, stays in the owner's list and is only left out of the
  // drawing.
  for (DrawingStroke& stroke : strokes_.get())
    if (stroke.points.size() >= 2) drawn.push_back(std::move(stroke));
  if (currentStroke_ && currentStroke_->points.size() >= 2) drawn.push_back(*currentStroke_);
  return drawn;
}

}  // namespace qel::ui
