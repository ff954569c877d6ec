/*
 * Turns mouse drags into calls on the gesture object and paints the strokes it returns. A left
 * press just arms dragging_, moves feed points to the gesture, and the left release ends it.
 * Points are in widget coordinates, and each change is followed by update() because the gesture
 * does not repaint the widget itself.
 */
#include "ui/overlays/drawing_canvas_view.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <cmath>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

DrawingCanvasView::DrawingCanvasView(Binding<std::vector<DrawingStroke>> strokes, SrgbColor strokeColor,
                                     double lineWidth, std::function<void(const DrawingStroke&)> onStrokeComplete,
                                     QWidget* parent)
    : QWidget(parent), gesture_(std::move(strokes), strokeColor, lineWidth, std::move(onStrokeComplete)) {}

void DrawingCanvasView::clear() {
  gesture_.clear();
  update();
}

void DrawingCanvasView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  // The stroke begins at the first move, not at the press.
  dragging_ = true;
}

void DrawingCanvasView::mouseMoveEvent(QMouseEvent* event) {
  // Moves without an armed drag, such as plain hovering, are passed on to the parent.
  if (!dragging_) return event->ignore();
  gesture_.dragChanged({event->position().x(), event->position().y()});
  update();
}

void DrawingCanvasView::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing another button during a drag does not end the stroke.
  if (!dragging_ || event->button() != Qt::LeftButton) return event->ignore();
  dragging_ = false;
  gesture_.dragEnded();
  update();
}

void DrawingCanvasView::paintEvent(QPaintEvent*) {
  const std::vector<DrawingStroke> strokes = gesture_.drawnStrokes();
  if (strokes.empty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (const DrawingStroke& stroke : strokes) {
    // NaN would slip past the `< 0` test, so finiteness is checked as well. A width of 0 passes
    // and gives Qt's one-pixel cosmetic pen.
    if (!std::isfinite(stroke.lineWidth) || stroke.lineWidth < 0) continue;
    QPainterPath path(QPointF(stroke.points.front().x, stroke.points.front().y));
    for (std::size_t i = 1; i < stroke.points.size(); ++i) path.lineTo(stroke.points[i].x, stroke.points[i].y);
    QPen pen(toQColor(stroke.color), stroke.lineWidth);
    // Flat caps end the line exactly at its first and last points; Qt's default square cap would
    // lengthen it by half the width at both ends.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.strokePath(path, pen);
  }
}

}  // namespace qel::ui
