#include "ui/overlays/stats_overlay_view.hpp"

#include <QtGui/QResizeEvent>

namespace qel::ui {

StatsOverlayView::StatsOverlayView(QWidget* parent) : QWidget(parent) { setObjectName("StatsOverlayView"); }

void StatsOverlayView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Q_EMIT sizeReported(event->size());
}

}  // namespace qel::ui
