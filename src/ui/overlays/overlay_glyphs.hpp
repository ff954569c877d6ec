// Text drawn the overlays' way: laid out with QTextLayout (plain text,
// wrapped within a width or kept to one line and cut at its end), painted
// glyph run by glyph run.
#pragma once

#include <QtCore/QPointF>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QTextLayout>
#include <initializer_list>
#include <memory>

class QPainter;

namespace qel::ui {

// `text` laid out from (0, 0): wrapped within `width`, or on one line cut
// with an ellipsis to fit it.
std::unique_ptr<QTextLayout> layoutOverlayText(const QString& text, const QFont& font, double width, bool singleLine);
double layoutHeight(const QTextLayout& layout);
// The first line's ascent (0 for no line).
double firstAscent(const QTextLayout& layout);

// Every glyph run at `origin` in `color`, after the same runs at each of
// `shadowOffsets` in `shadowColor`.
void paintGlyphRuns(QPainter& painter, const QTextLayout& layout, QPointF origin, const QColor& color,
                    std::initializer_list<QPointF> shadowOffsets = {}, const QColor& shadowColor = Qt::black);

}  // namespace qel::ui
