// The one stroke renderer of the program: the room's drawing canvas and
// session review's drawing both draw their strokes through drawStroke.
//
// Points are placed in the picture's rectangle; the width is in the
// painter's units. The eraser paints with CompositionMode_DestinationOut,
// so it clears what was drawn before it on the same layer and must be
// drawn on a layer of its own above the picture. The pointer's and the
// laser's glow is the stroke drawn on a scratch image, blurred and laid
// under the stroke.
//
// Threads: whichever thread owns the painter.
#pragma once

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtGui/QPainterPath>

#include "conference/drawing/stroke_data.hpp"

class QPainter;

namespace qel::app {

// Draws `stroke` at `opacity` (0 to 1) over the picture rectangle
// `videoRect`: nothing when the opacity is not above 0, the rectangle is
// empty or the stroke has no points. The painter's state is left as found.
void drawStroke(QPainter& painter, const conference::StrokeData& stroke, const QRectF& videoRect, double opacity);

// The arrow's head at `to`, coming from `from`: two open wings of length
// max(4·lineWidth, 10) at π/7 either side of the shaft.
QPainterPath arrowHeadPath(QPointF from, QPointF to, double lineWidth);

}  // namespace qel::app
