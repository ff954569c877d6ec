/*
 * Lays text out once into a QTextLayout that the caller owns, then measures or paints that same
 * layout. Since painting takes the finished glyph runs, what is drawn matches what layoutHeight()
 * and firstAscent() report.
 */
#include "ui/overlays/overlay_glyphs.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QGlyphRun>
#include <QtGui/QPainter>
#include <algorithm>

namespace qel::ui {

std::unique_ptr<QTextLayout> layoutOverlayText(const QString& text, const QFont& font, double width, bool singleLine) {
  // A negative width, as from a box smaller than its padding, counts as 0.
  const double lineWidth = std::max(width, 0.0);
  const QString shown = singleLine ? QFontMetricsF(font).elidedText(text, Qt::ElideRight, lineWidth) : text;
  auto layout = std::make_unique<QTextLayout>(shown, font);
  QTextOption option;
  option.setWrapMode(singleLine ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  // Keeps the shaped glyphs after endLayout() for glyphRuns() to use.
  layout->setCacheEnabled(true);
  layout->beginLayout();
  double y = 0;
  // Lines are stacked by hand, as QTextLayout leaves them all at the top. Two lines of height 15
  // sit at 0 and 15, and layoutHeight() then gives 30.
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    line.setLineWidth(lineWidth);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout->endLayout();
  return layout;
}

double layoutHeight(const QTextLayout& layout) {
  const int count = layout.lineCount();
  if (count == 0) return 0;
  const QTextLine last = layout.lineAt(count - 1);
  return last.y() + last.height();
}

double firstAscent(const QTextLayout& layout) { return layout.lineCount() ? layout.lineAt(0).ascent() : 0; }

void paintGlyphRuns(QPainter& painter, const QTextLayout& layout, QPointF origin, const QColor& color,
                    std::initializer_list<QPointF> shadowOffsets, const QColor& shadowColor) {
  const QList<QGlyphRun> runs = layout.glyphRuns();
  painter.setPen(shadowColor);
  // All shadows are painted before any text, so no run's shadow falls on a neighbour's letters.
  for (const QPointF& offset : shadowOffsets)
    for (const QGlyphRun& run : runs) painter.drawGlyphRun(origin + offset, run);
  painter.setPen(color);
  for (const QGlyphRun& run : runs) painter.drawGlyphRun(origin, run);
}

}  // namespace qel::ui
