/*
 * Draws a round dot whose colour is worked out at paint time from the look, the active flag and
 * the active colour. apply() stores the state and fixes the frame's size.
 */
#include "ui/kit/status_dot.hpp"

#include <QtGui/QPainter>
#include <cmath>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

StatusDot::StatusDot(bool isActive, const SrgbColor& activeColor, double size, QWidget* parent) : QWidget(parent) {
  ensureKitInstalled();
  apply(isActive, activeColor, size);
}

void StatusDot::apply(bool isActive, const SrgbColor& activeColor, double size) {
  isActive_ = isActive;
  activeColor_ = activeColor;
  size_ = statusDotSize(size);
  // Whole pixels for the frame; the circle itself is drawn at the exact size.
  const int side = static_cast<int>(std::ceil(std::min(size_, 4096.0)));
  setFixedSize(side, side);
  update();
}

SrgbColor StatusDot::fill() const { return statusDotFill(lookContext(*this), isActive_, activeColor_); }

// The look affects the colour but not the size, so a repaint is enough.
void StatusDot::lookChanged() { update(); }

KitAccessibility StatusDot::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.hidden = true;
  return a;
}

QSize StatusDot::sizeHint() const { return size(); }

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(fill()));
  // The same cap as in apply(), so the circle fits its frame: a size of 7.5 sits in 8 pixels with
  // 0.25 free on each side.
  const double side = std::min(size_, 4096.0);
  painter.drawEllipse(QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

}  // namespace qel::ui
