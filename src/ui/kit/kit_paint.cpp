/*
 * Turns the kit's plain colours, fonts and boxes into Qt's objects and painter calls. paintBox()
 * converts its colours through toQColor() and saves and restores the painter, so the caller's pen,
 * brush and hints survive it.
 */
#include "ui/kit/kit_paint.hpp"

#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <algorithm>

namespace qel::ui {

QColor toQColor(const SrgbColor& color) {
  const SrgbColor c = drawableColor(color, srgbClear());
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                          static_cast<float>(c.opacity));
}

QFont toQFont(const KitFont& kitFont, double tracking, TextCase textCase) {
  const auto kind = kitFont.family == FontFamily::fixed ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont;
  QFont font(QFontDatabase::systemFont(kind).family());
  font.setFixedPitch(kitFont.family == FontFamily::fixed);
  // QFont refuses pixel sizes of 0 or less, so 1 is the floor.
  font.setPixelSize(std::max(1, kitFont.pixelSize));
  font.setWeight(static_cast<QFont::Weight>(static_cast<int>(kitFont.weight)));
  font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  font.setCapitalization(textCase == TextCase::uppercase ? QFont::AllUppercase : QFont::MixedCase);
  return font;
}

QFont toQFont(const TextRoleStyle& style) { return toQFont(style.font, style.tracking, style.textCase); }

void paintBox(QPainter& painter, const QRectF& rect, double cornerRadius, const SrgbColor& fill,
              const SrgbColor& border, double borderWidth, BorderPlacement placement) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Without this the caller's current pen would outline the fill.
  painter.setPen(Qt::NoPen);
  if (fill.opacity > 0) {
    painter.setBrush(toQColor(fill));
    painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
  }
  if (borderWidth > 0 && border.opacity > 0) {
    // A pen straddles its path. For a border of 2 inside a box 100 wide, the path runs from 1 to
    // 99 and the ink from 0 to 100. A corner radius of 8 becomes 7 to follow the same curve, and a
    // radius of 0 would become -1, which the max below stops.
    const double inset = placement == BorderPlacement::inside ? borderWidth / 2 : 0;
    const QRectF line = rect.adjusted(inset, inset, -inset, -inset);
    const double radius = std::max(0.0, cornerRadius - inset);
    QPen pen(toQColor(border), borderWidth);
    // Keeps square corners sharp at radius 0; a QPen bevels its joins by default.
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(line, radius, radius);
  }
  painter.restore();
}

}  // namespace qel::ui
