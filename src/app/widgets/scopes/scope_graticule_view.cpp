/*
 * Keeps the built display list between paints: a repaint replays it, while invalidate or a resize
 * drops it and the next paint builds it for the current size.
 */
#include "app/widgets/scopes/scope_graticule_view.hpp"

#include <QtGui/QPainter>

namespace qel::app {

ScopeGraticuleView::ScopeGraticuleView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
}

void ScopeGraticuleView::invalidate() {
  // Building waits for the paint, so several changes in between cost one build.
  drawing_.reset();
  update();
}

void ScopeGraticuleView::paintEvent(QPaintEvent*) {
  if (!drawing_) {
    drawing_ = makeDrawing({double(width()), double(height())}, measurer_);
    ++drawingCount_;
  }
  QPainter painter(this);
  paintScopeDrawing(painter, *drawing_, measurer_);
}

void ScopeGraticuleView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  invalidate();
}

}  // namespace qel::app
