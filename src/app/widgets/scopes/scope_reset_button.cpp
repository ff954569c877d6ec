/*
 * Draws a bordered text button by hand and sizes it from its title. sizeHint and paintEvent share
 * the font and the insets, so the text fits a button of the hinted size.
 */
#include "app/widgets/scopes/scope_reset_button.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <cmath>

#include "app/widgets/scopes/scope_qt_palette.hpp"

namespace qel::app {

ScopeResetButton::ScopeResetButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(scopeQtPalette().textFont);
  setFocusPolicy(Qt::NoFocus);
  // Comes after the title and font are set, because the hint is computed from both.
  resize(sizeHint());
}

QSize ScopeResetButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  // Rounded up so that no fraction of the text is lost: 50.2 by 12.5 gives 67 by 19.
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 2 * horizontalInset)),
               static_cast<int>(std::ceil(metrics.height() + 2 * verticalInset)));
}

ui::KitAccessibility ScopeResetButton::accessibility() const {
  ui::KitAccessibility accessibility;
  accessibility.role = QAccessible::Button;
  accessibility.name = text();
  accessibility.pressable = true;
  return accessibility;
}

void ScopeResetButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Applies to everything drawn below, so the pressed border ends up at 0.6 × 0.3 = 0.18.
  painter.setOpacity(isDown() ? 0.6 : 1.0);
  const QRectF bounds = QRectF(rect());
  QColor border(Qt::white);
  border.setAlphaF(0.3f);
  painter.setPen(QPen(border, 1));
  painter.setBrush(Qt::NoBrush);
  // Stroked inside the bounds: the line's centre sits half a width in.
  painter.drawRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(Qt::white);
  painter.setFont(font());
  painter.drawText(bounds.adjusted(horizontalInset, verticalInset, -horizontalInset, -verticalInset),
                   Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace qel::app
