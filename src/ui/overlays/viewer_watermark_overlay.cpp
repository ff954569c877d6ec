/*
 * Sets up a named, mouse-transparent widget, so clicks land on whatever lies below it.
 */
#include "ui/overlays/viewer_watermark_overlay.hpp"

namespace qel::ui {

ViewerWatermarkOverlay::ViewerWatermarkOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName("ViewerWatermarkOverlay");
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace qel::ui
