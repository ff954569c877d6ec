/*
 * Measures and paints a text button's body. Both use font(), so the measured width fits the drawn
 * label.
 */
#include "ui/session/native_text_control.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

QFont NativeTextControl::font() { return toQFont(systemFont(11, FontWeight::medium)); }

QSize NativeTextControl::idealSize() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(label))),
          static_cast<int>(std::max(kNativeTextControlMinimumHeight, std::ceil(metrics.height())))};
}

void NativeTextControl::paint(QPainter& painter, const QRect& rect) const {
  const NativeTextControlLook l = look();
  painter.save();
  painter.setOpacity(l.opacity);
  painter.setFont(font());
  painter.setPen(toQColor(l.foreground));
  painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, label);
  if (l.underlineOpacity > 0) {
    // setOpacity replaces the earlier value, so the two are multiplied.
    painter.setOpacity(l.opacity * l.underlineOpacity);
    // QRect::bottom() is the last row inside, hence the + 1. For rows 0 to 43 this gives 43 + 1 -
    // 8 - 1 = 35, leaving 8 free below the mark.
    const double top = rect.bottom() + 1 - kNativeTextControlUnderlineLift - 1;
    painter.fillRect(QRectF(rect.left(), top, kNativeTextControlUnderlineWidth, 1), Qt::white);
  }
  painter.restore();
}

}  // namespace qel::ui
