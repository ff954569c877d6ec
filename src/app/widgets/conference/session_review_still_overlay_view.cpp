/*
 * Draws a still letterboxed on black from a handle the widget holds. `paintEvent` passes its size
 * and that handle to the static `paint`, so the same picture can be drawn into another painter
 * without a widget. The fit follows the handle's stated width and height, not the decoded image's
 * own size.
 */
#include "app/widgets/conference/session_review_still_overlay_view.hpp"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <algorithm>

#include "conference/review/session_review_video_geometry.hpp"
#include "ui/kit/borrowed_qimage.hpp"

namespace qel::app {

SessionReviewStillOverlayView::SessionReviewStillOverlayView(SessionReviewStillHandle verifiedImage, QWidget* parent)
    : QWidget(parent), verifiedImage_(std::move(verifiedImage)) {
  setObjectName("player.review-still");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Qt no longer clears the background before an opaque widget paints, so `paint` has to cover the
  // whole rect before its early returns.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(kAccessibleName);
}

void SessionReviewStillOverlayView::setVerifiedImage(SessionReviewStillHandle verifiedImage) {
  if (verifiedImage == verifiedImage_) return;
  verifiedImage_ = std::move(verifiedImage);
  update();
}

double SessionReviewStillOverlayView::aspectRatio(const SessionReviewStillHandle& verifiedImage) {
  // The floor of 1 rules out a division by zero: 1920 by 0 gives 1920, and 0 by 0 gives 1.
  return static_cast<double>(std::max<std::int64_t>(verifiedImage.width, 1)) /
         static_cast<double>(std::max<std::int64_t>(verifiedImage.height, 1));
}

void SessionReviewStillOverlayView::paint(QPainter& painter, QSizeF size,
                                          const SessionReviewStillHandle& verifiedImage) {
  painter.fillRect(QRectF(QPointF(0, 0), size), Qt::black);
  if (!verifiedImage.image) return;
  const QImage still = ui::borrowedQImage(*verifiedImage.image);
  if (still.isNull()) return;
  const conference::ReviewRect fitted =
      conference::SessionReviewVideoGeometry::videoRect({size.width(), size.height()}, aspectRatio(verifiedImage));
  // Written as a negated comparison so that a NaN side is refused too; `<= 0` would let it
  // through.
  if (!(fitted.width > 0) || !(fitted.height > 0)) return;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(fitted.x, fitted.y, fitted.width, fitted.height), still);
  painter.restore();
}

void SessionReviewStillOverlayView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, size(), verifiedImage_);
}

}  // namespace qel::app
