// Replays a scope display list (app/scopes/scope_drawing.hpp) with QPainter,
// antialiased, in the scope palette's Qt colours and fonts; and measures
// texts with the same fonts, so that a drawing is placed with the sizes it is
// painted in.
//
// Threads: the GUI thread (the palette's fonts need the QApplication).
#pragma once

#include "app/scopes/scope_drawing.hpp"

class QFont;
class QPainter;

namespace qel::app {

const QFont& scopeQtFont(ScopeFontRole role);

// QFontMetricsF of the palette's fonts: one line's width and height.
class QtTextMeasurer final : public TextMeasurer {
 public:
  ScopeSize size(std::string_view text, ScopeFontRole font) const override;
};

void paintScopeDrawing(QPainter& painter, const ScopeDrawing& drawing, const TextMeasurer& measurer);

}  // namespace qel::app
