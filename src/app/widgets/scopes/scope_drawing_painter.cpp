/*
 * Paints a scope display list item by item and measures text in the same fonts. paintScopeDrawing
 * saves the painter, sets the smoothing hints and sends each item to the paintItem overload for
 * its type; the overloads build their pens through penOf and take colours and fonts from the
 * shared palette. Items are painted in list order, so later ones cover earlier ones.
 */
#include "app/widgets/scopes/scope_drawing_painter.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::app {

namespace {

QPointF toQPoint(ScopePoint point) { return {point.x, point.y}; }
QRectF toQRect(const ScopeRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }
QColor inkColour(const ScopeInk& ink) { return toQColor(ink.resolved(scopePalette())); }

QPen penOf(const ScopeStroke& stroke, const QBrush& brush) {
  QPen pen(brush, stroke.width, Qt::SolidLine, stroke.cap == ScopeStroke::Cap::round ? Qt::RoundCap : Qt::FlatCap,
           Qt::MiterJoin);
  pen.setMiterLimit(stroke.miterLimit);
  // A stroke of width 0 stays solid, because the divisions below need a width above zero.
  if (!stroke.dash.empty() && stroke.width > 0) {
    // Qt measures dashes in pen widths.
    QList<qreal> pattern;
    for (const double length : stroke.dash) pattern.push_back(length / stroke.width);
    // Qt expects an even number of entries, so an odd pattern is doubled: lengths 6, 2, 4 at width
    // 2 become 3, 1, 2, 3, 1, 2.
    if (pattern.size() % 2 != 0) pattern.append(pattern);  // on and off alternate
    pen.setDashPattern(pattern);
    pen.setDashOffset(stroke.dashPhase / stroke.width);
  }
  return pen;
}

QPen penOf(const ScopeStroke& stroke) { return penOf(stroke, QBrush(inkColour(stroke.ink))); }

void paintItem(QPainter& painter, const ScopeStrokedPath& item, const TextMeasurer&) {
  QPainterPath path;
  for (const ScopeSubpath& subpath : item.subpaths) {
    // front() below needs at least one point.
    if (subpath.points.empty()) continue;
    path.moveTo(toQPoint(subpath.points.front()));
    for (std::size_t i = 1; i < subpath.points.size(); ++i) path.lineTo(toQPoint(subpath.points[i]));
    // Closing joins the last point to the first with a mitre; a line drawn back to the start would
    // leave two caps there.
    if (subpath.closed) path.closeSubpath();
  }
  painter.strokePath(path, penOf(item.stroke));
}

void paintItem(QPainter& painter, const ScopeFilledPath& item, const TextMeasurer&) {
  if (item.points.empty()) return;
  QPainterPath path;
  // The default odd-even rule would leave holes where an outline overlaps itself in the same
  // direction.
  path.setFillRule(Qt::WindingFill);
  path.moveTo(toQPoint(item.points.front()));
  for (std::size_t i = 1; i < item.points.size(); ++i) path.lineTo(toQPoint(item.points[i]));
  path.closeSubpath();
  painter.fillPath(path, inkColour(item.ink));
}

void paintItem(QPainter& painter, const ScopeStrokedEllipse& item, const TextMeasurer&) {
  // Unlike strokePath, drawEllipse uses the painter's current pen and brush, so both are set, and
  // NoBrush keeps the inside clear.
  painter.setPen(penOf(item.stroke));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(toQRect(item.bounds));
}

void paintItem(QPainter& painter, const ScopeStrokedRect& item, const TextMeasurer&) {
  painter.setPen(penOf(item.stroke));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(toQRect(item.rect));
}

void paintItem(QPainter& painter, const ScopeGradientLine& item, const TextMeasurer&) {
  // The gradient runs between the line's own end points in the same coordinates, so each end gets
  // exactly its colour. The pen carries it as a brush; cap, dash and mitre limit stay at
  // ScopeStroke's defaults.
  QLinearGradient gradient(toQPoint(item.from), toQPoint(item.to));
  gradient.setColorAt(0, toQColor(item.fromColour));
  gradient.setColorAt(1, toQColor(item.toColour));
  ScopeStroke stroke;
  stroke.width = item.width;
  painter.setPen(penOf(stroke, QBrush(gradient)));
  painter.drawLine(toQPoint(item.from), toQPoint(item.to));
}

void paintItem(QPainter& painter, const ScopeText& item, const TextMeasurer& measurer) {
  // The frame is placed by the measured size, but the text is painted from its top left without
  // clipping. A measurer using other fonts would therefore misplace the text, not cut it off.
  const ScopeRect frame = frameAt(item.anchor, item.corner, measurer.size(item.text, item.font));
  painter.setFont(scopeQtFont(item.font));
  painter.setPen(inkColour(item.ink));
  painter.drawText(toQRect(frame), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                   QString::fromStdString(item.text));
}

void paintItem(QPainter& painter, const ScopeImage& item, const TextMeasurer&) {
  if (!item.image || item.image->isEmpty()) return;
  const platform::Rgba8Image& image = *item.image;
  // Borrows the bytes for the call; the drawing keeps the image alive.
  const QImage view(image.bytes().data(), image.width(), image.height(), qsizetype(image.bytesPerRow()),
                    QImage::Format_RGBA8888_Premultiplied);
  // The whole image is stretched to the rectangle, whatever its proportions.
  painter.drawImage(toQRect(item.rect), view);
}

}  // namespace

const QFont& scopeQtFont(ScopeFontRole role) {
  const ScopeQtPalette& palette = scopeQtPalette();
  switch (role) {
    case ScopeFontRole::label: return palette.labelFont;
    case ScopeFontRole::text: return palette.textFont;
    case ScopeFontRole::title: return palette.titleFont;
  }
  // Reached only by a value that matches none of the cases.
  return palette.labelFont;
}

ScopeSize QtTextMeasurer::size(std::string_view text, ScopeFontRole font) const {
  // A string_view need not end in a null character, so the length is passed along.
  const QSizeF size = QFontMetricsF(scopeQtFont(font))
                          .size(Qt::TextSingleLine, QString::fromUtf8(text.data(), qsizetype(text.size())));
  return {size.width(), size.height()};
}

void paintScopeDrawing(QPainter& painter, const ScopeDrawing& drawing, const TextMeasurer& measurer) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  for (const ScopeDrawingItem& item : drawing.items) {
    // Every alternative of the item variant needs a matching paintItem, or this line does not
    // compile.
    std::visit([&](const auto& typed) { paintItem(painter, typed, measurer); }, item);
  }
  painter.restore();
}

}  // namespace qel::app
