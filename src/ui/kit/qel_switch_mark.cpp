/*
 * Paints a square switch from the geometry and colours that switchMarkGeometry() gives for the
 * touch setting and the on state. It handles no input: the owner pushes the state in through
 * apply().
 */
#include "ui/kit/qel_switch_mark.hpp"

#include <QtGui/QPainter>
#include <cmath>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

QELSwitchMark::QELSwitchMark(bool isOn, QWidget* parent) : QWidget(parent), isOn_(isOn) {
  ensureKitInstalled();
  lookChanged();
}

void QELSwitchMark::apply(bool isOn) {
  if (isOn == isOn_) return;
  isOn_ = isOn;
  update();
}

void QELSwitchMark::lookChanged() {
  const SwitchMarkGeometry g = switchMarkGeometry(lookValue<TouchControlsKey>(*this), isOn_);
  // Rounded up so that a fractional track still fits: a width of 30.5 gets a 31 pixel frame, while
  // painting uses the exact size.
  setFixedSize(static_cast<int>(std::ceil(g.trackWidth)), static_cast<int>(std::ceil(g.trackHeight)));
  update();
}

KitAccessibility QELSwitchMark::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.hidden = true;
  return a;
}

void QELSwitchMark::paintEvent(QPaintEvent*) {
  const SwitchMarkGeometry g = switchMarkGeometry(lookValue<TouchControlsKey>(*this), isOn_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.fillRect(QRectF(0, 0, g.trackWidth, g.trackHeight), toQColor(g.track));
  // Centred across the track: a knob of 14 in a height of 20 starts at 3.
  painter.fillRect(QRectF(g.knobOffset, (g.trackHeight - g.knobSize) / 2, g.knobSize, g.knobSize), toQColor(g.knob));
}

}  // namespace qel::ui
