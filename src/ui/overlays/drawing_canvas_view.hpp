// The control kit's own freehand canvas: dragging with the primary button
// draws polylines in one colour and width; finished strokes go to a list the
// owner holds and are reported to the owner. No tools, sync or undo (the
// drawing subsystem's annotation canvas is another view). The gesture itself
// is ui/core/overlays/drawing_canvas_gesture.hpp.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <vector>

#include "ui/core/binding.hpp"
#include "ui/core/overlays/drawing_canvas_gesture.hpp"

namespace qel::ui {

class DrawingCanvasView : public QWidget {
  Q_OBJECT

 public:
  // `strokes` reads and appends to the owner's list; after changing the list
  // itself the owner calls update().
  DrawingCanvasView(Binding<std::vector<DrawingStroke>> strokes, SrgbColor strokeColor, double lineWidth,
                    std::function<void(const DrawingStroke&)> onStrokeComplete, QWidget* parent = nullptr);

  // For strokes begun from now on.
  void setStrokeColor(SrgbColor color) { gesture_.setStrokeColor(color); }
  void setLineWidth(double width) { gesture_.setLineWidth(width); }

  // Empties the owner's list; a stroke in progress stays.
  void clear();

  const DrawingCanvasGesture& gesture() const { return gesture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  DrawingCanvasGesture gesture_;
  bool dragging_ = false;
};

}  // namespace qel::ui
