#include "ui/overlays/review_guides_overlay.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

namespace {

QRectF guideQRect(const PlaneRect& r) { return {r.x, r.y, r.width, r.height}; }
QPointF guideQPoint(const PlanePoint& p) { return {p.x, p.y}; }

QPainterPath guidePath(const GuideStroke& stroke) {
  QPainterPath path;
  for (const PlaneRect& rect : stroke.rects) path.addRect(guideQRect(rect));
  for (const GuideLine& line : stroke.lines) {
    path.moveTo(guideQPoint(line.from));
    path.lineTo(guideQPoint(line.to));
  }
  for (const GuideCircle& circle : stroke.circles)
    path.addEllipse(guideQPoint(circle.centre), circle.diameter / 2, circle.diameter / 2);
  return path;
}

QPen guidePen(const GuideStroke& stroke) {
  QPen pen(toQColor(stroke.color), stroke.width);
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  pen.setMiterLimit(kGuideMiterLimit);
  if (!stroke.dashes.empty()) {
    // Qt measures dashes in pen widths, the guides in points.
    QList<qreal> pattern;
    for (double length : stroke.dashes) pattern << length / stroke.width;
    pen.setDashPattern(pattern);
    pen.setDashOffset(0);
  }
  return pen;
}

}  // namespace

ReviewGuidesOverlay::ReviewGuidesOverlay(ReviewGuidePreset preset, double videoAspectRatio, QWidget* parent)
    : QWidget(parent), preset_(preset), videoAspectRatio_(reviewGuideStoredAspect(videoAspectRatio)) {
  ensureKitInstalled();
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ReviewGuidesOverlay::apply(ReviewGuidePreset preset, double videoAspectRatio) {
  const std::optional<double> aspect = reviewGuideStoredAspect(videoAspectRatio);
  if (preset == preset_ && aspect == videoAspectRatio_) return;
  preset_ = preset;
  videoAspectRatio_ = aspect;
  update();
}

ReviewGuideDrawing ReviewGuidesOverlay::drawing() const {
  if (!videoAspectRatio_) return {};
  return reviewGuideDrawing(preset_, *videoAspectRatio_, {static_cast<double>(width()), static_cast<double>(height())});
}

KitAccessibility ReviewGuidesOverlay::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.hidden = true;
  return a;
}

void ReviewGuidesOverlay::paintEvent(QPaintEvent*) {
  const ReviewGuideDrawing guide = drawing();
  if (guide.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);

  if (!guide.matte.empty()) {
    QPainterPath matte;
    matte.setFillRule(Qt::WindingFill);
    for (const PlaneRect& band : guide.matte) matte.addRect(guideQRect(band));
    painter.fillPath(matte, toQColor(kGuideMatteColor));
  }
  for (const GuideStroke& stroke : guide.strokes) painter.strokePath(guidePath(stroke), guidePen(stroke));
  for (const GuideLabel& label : guide.labels) {
    const QFont font = toQFont(label.font);
    const QString text = QString::fromUtf8(label.text.data(), static_cast<qsizetype>(label.text.size()));
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    const QRectF box(guideQPoint(label.centre) - QPointF(size.width() / 2, size.height() / 2), size);
    painter.setFont(font);
    painter.setPen(toQColor(label.color));
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
  }
}

}  // namespace qel::ui
