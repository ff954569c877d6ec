#include "ui/meters/hairline_outline_effect.hpp"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <cmath>

namespace qel::ui {

HairlineOutlineEffect::HairlineOutlineEffect(double offset, double opacity, QObject* parent)
    : QGraphicsEffect(parent), offset_(offset), opacity_(opacity) {}

QRectF HairlineOutlineEffect::boundingRectFor(const QRectF& rect) const {
  const double grow = std::ceil(offset_);
  return rect.adjusted(-grow, -grow, grow, grow);
}

void HairlineOutlineEffect::draw(QPainter* painter) {
  QPoint origin;
  const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &origin, QGraphicsEffect::PadToEffectiveBoundingRect);
  if (source.isNull()) return;
  // The shape of everything drawn, in black: the source's alpha times the
  // shadow's opacity.
  QImage shadow(source.size(), QImage::Format_ARGB32_Premultiplied);
  shadow.setDevicePixelRatio(source.devicePixelRatio());
  shadow.fill(Qt::transparent);
  {
    QPainter p(&shadow);
    p.drawPixmap(0, 0, source);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(shadow.rect(), QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity_)));
  }
  const QTransform restore = painter->worldTransform();
  painter->setWorldTransform(QTransform());
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QPointF at(origin);
  const double d = offset_;
  for (QPointF offset : {QPointF(d, 0), QPointF(-d, 0), QPointF(0, d), QPointF(0, -d)})
    painter->drawImage(at + offset, shadow);
  painter->drawPixmap(origin, source);
  painter->setWorldTransform(restore);
}

}  // namespace qel::ui
