/*
 * Draws a text push button from values that appearance() works out afresh from the style, the
 * surrounding look and the pressed and enabled states. Painting and both size hints go through it,
 * so no derived value is stored that could go stale. Clicks and keys are left to QAbstractButton,
 * while the title lives in title_ and not in the base class's text.
 */
#include "ui/kit/kit_button.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <cmath>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

KitButton::KitButton(const QString& title, QELButtonStyleKind style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  ensureKitInstalled();
  // The button takes focus by Tab only; a mouse click leaves the focus where it was.
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  apply(title);
  lookChanged();
}

void KitButton::apply(const QString& title) {
  if (title == title_) return;
  title_ = title;
  updateGeometry();
  update();
}

void KitButton::setButtonStyle(QELButtonStyleKind style) {
  if (style == style_) return;
  style_ = style;
  update();
}

ButtonAppearance KitButton::appearance() const {
  return buttonAppearance(style_, lookContext(*this), isDown(), isEnabled());
}

void KitButton::lookChanged() {
  updateGeometry();
  update();
}

KitAccessibility KitButton::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = title_;
  a.pressable = true;
  return a;
}

// Text measures are rounded up so that a fraction of a pixel is not cut off. With text of 40.2 by
// 15.5, paddings of 12 and 6 and a minimum height of 24, the hint is 41 + 24 = 65 wide and max(24,
// 16 + 12) = 28 high.
QSize KitButton::sizeHint() const {
  const ButtonAppearance a = appearance();
  const QFontMetricsF metrics(toQFont(a.font, a.tracking));
  const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(title_)));
  const int textHeight = static_cast<int>(std::ceil(metrics.height()));
  return {textWidth + 2 * a.horizontalPadding, std::max(a.minimumHeight, textHeight + 2 * a.verticalPadding)};
}

// Leaves the title's width out, since paintEvent() can elide it, but keeps the full height.
QSize KitButton::minimumSizeHint() const {
  const ButtonAppearance a = appearance();
  return {2 * a.horizontalPadding, sizeHint().height()};
}

void KitButton::paintEvent(QPaintEvent*) {
  const ButtonAppearance a = appearance();
  QPainter painter(this);
  painter.setOpacity(a.opacity);
  paintBox(painter, QRectF(rect()), a.cornerRadius, a.fill, a.border, a.borderWidth, a.borderPlacement);
  const QFont font = toQFont(a.font, a.tracking);
  const QRect textRect =
      rect().adjusted(a.horizontalPadding, a.verticalPadding, -a.horizontalPadding, -a.verticalPadding);
  painter.setFont(font);
  painter.setPen(toQColor(a.foreground));
  painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine,
                   QFontMetrics(font).elidedText(title_, Qt::ElideRight, textRect.width()));
}

void KitButton::changeEvent(QEvent* event) {
  // appearance() reads isEnabled(), so what is on screen is out of date after this change.
  if (event->type() == QEvent::EnabledChange) update();
  QAbstractButton::changeEvent(event);
}

void dangerOrPlainButtonStyle(KitButton& button, bool danger) {
  button.setButtonStyle(dangerOrPlainButtonStyle(danger));
}
void plainOrAccentButtonStyle(KitButton& button, bool plain) { button.setButtonStyle(plainOrAccentButtonStyle(plain)); }
void dangerOrAccentButtonStyle(KitButton& button, bool danger) {
  button.setButtonStyle(dangerOrAccentButtonStyle(danger));
}

}  // namespace qel::ui
