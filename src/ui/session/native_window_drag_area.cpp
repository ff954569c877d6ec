/*
 * Turns presses on a strip of the window into window moves and zooms, handing both to a target. A
 * press first asks the target to move the window; only if that returns false does the view shift
 * it on each mouse move, from the positions kept at the press, until a release or double click
 * ends the drag.
 */
#include "ui/session/native_window_drag_area.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>

namespace qel::ui {

bool OwnWindowDragTarget::move(QWidget& area) {
  if (!systemMove_) return false;
  QWindow* handle = area.window()->windowHandle();
  return handle != nullptr && handle->startSystemMove();
}

NativeWindowDragArea::DragView::DragView(QWidget* parent) : QWidget(parent) {}

void NativeWindowDragArea::DragView::setTarget(WindowDragTarget* target) { target_ = target; }

WindowDragTarget& NativeWindowDragArea::DragView::target() { return target_ ? *target_ : ownWindow_; }

void NativeWindowDragArea::DragView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  // Qt reports the second click of a double click as a double-click event,
  // so a press here is a first or third click: both drag.
  draggingByHand_ = !target().move(*this);
  pressGlobal_ = event->globalPosition().toPoint();
  windowAtPress_ = window()->pos();
}

void NativeWindowDragArea::DragView::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  draggingByHand_ = false;
  if (event->button() == Qt::LeftButton) target().zoom();
}

void NativeWindowDragArea::DragView::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!draggingByHand_) return;
  // Measured from the press, not from the last event, so steps cannot add up errors: pressed at
  // (100, 50) and now at (130, 45), a window from (10, 10) goes to (40, 5).
  window()->move(windowAtPress_ + (event->globalPosition().toPoint() - pressGlobal_));
}

void NativeWindowDragArea::DragView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  draggingByHand_ = false;
}

NativeWindowDragArea::DragView* NativeWindowDragArea::make(QWidget* parent) {
  auto* view = new DragView(parent);
  view->setGeometry(0, 0, 0, 0);
  return view;
}

}  // namespace qel::ui
