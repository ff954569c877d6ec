// The kit drawing canvas's gesture, without the toolkit: a drag of zero
// minimum distance grows the stroke in progress and, when it ends, hands the
// stroke to the owner's list and callback. ui/overlays/drawing_canvas_view.hpp
// feeds it mouse events and paints what drawnStrokes() lists.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ui/core/binding.hpp"
#include "ui/core/overlays/drawing_stroke.hpp"

namespace qel::ui {

class DrawingCanvasGesture {
 public:
  // `strokes` is the owner's list: the gesture reads and appends through it
  // and keeps no copy.
  DrawingCanvasGesture(Binding<std::vector<DrawingStroke>> strokes, SrgbColor strokeColor, double lineWidth,
                       std::function<void(const DrawingStroke&)> onStrokeComplete);

  // Colour and width of strokes begun from now on; a stroke in progress keeps
  // its own.
  void setStrokeColor(SrgbColor color) { strokeColor_ = color; }
  void setLineWidth(double width) { lineWidth_ = width; }
  SrgbColor strokeColor() const { return strokeColor_; }
  double lineWidth() const { return lineWidth_; }

  // A change of the drag: the first one begins a stroke (so its first point
  // is where the drag first moved, not where it started).
  void dragChanged(PlanePoint location);
  // The end of the drag: a stroke in progress goes to the owner's list, then
  // to the callback. The end location adds no point.
  void dragEnded();

  // Empties the owner's list; a stroke in progress carries on.
  void clear();

  const std::optional<DrawingStroke>& currentStroke() const { return currentStroke_; }
  // What the canvas draws, in order: the owner's strokes, then the stroke in
  // progress, leaving out those of fewer than two points.
  std::vector<DrawingStroke> drawnStrokes() const;

 private:
  Binding<std::vector<DrawingStroke>> strokes_;
  SrgbColor strokeColor_;
  double lineWidth_;
  std::function<void(const DrawingStroke&)> onStrokeComplete_;
  std::optional<DrawingStroke> currentStroke_;
};

}  // namespace qel::ui
