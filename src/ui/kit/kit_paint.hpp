// The kit's values turned into Qt's, and the one way kit widgets draw a box.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

#include "ui/core/kit/button_styles.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/kit/text_modifiers.hpp"

class QPainter;
class QRectF;

namespace qel::ui {

QColor toQColor(const SrgbColor& color);

// The font at its pixel size in the desktop's general or fixed family, with
// absolute letter spacing and the case applied at drawing time.
QFont toQFont(const KitFont& kitFont, double tracking = 0, TextCase textCase = TextCase::none);
QFont toQFont(const TextRoleStyle& style);

// A (rounded) box: `fill` inside the rounded rectangle, then `border` of
// `borderWidth` inside its edge (inset by half the width) or centred on it.
// Radius 0 draws square corners.
void paintBox(QPainter& painter, const QRectF& rect, double cornerRadius, const SrgbColor& fill,
              const SrgbColor& border, double borderWidth, BorderPlacement placement);

}  // namespace qel::ui
