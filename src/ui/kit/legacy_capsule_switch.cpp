/*
 * Draws a switch whose position is held in two fields: isOn_ flips at once and knobOffset_ follows
 * it. apply() drives both, and paintEvent() takes the colours from the first and the knob's place
 * from the second, so during a slide the new colours already show. The widget handles no input of
 * its own.
 */
#include "ui/kit/legacy_capsule_switch.hpp"

#include <QtCore/QPointer>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/ui.hpp"

namespace qel::ui {

using Capsule = LegacySwitchAppearance;

LegacyCapsuleSwitch::LegacyCapsuleSwitch(bool isOn, QWidget* parent)
    : QWidget(parent), isOn_(isOn), knobOffset_(legacySwitchAppearance(isOn).knobOffset) {
  ensureKitInstalled();
  // Room for the knob's shadow below the capsule.
  setFixedSize(static_cast<int>(Capsule::width), static_cast<int>(Capsule::height) + 1);
}

void LegacyCapsuleSwitch::apply(bool isOn) {
  if (isOn == isOn_) return;
  isOn_ = isOn;
  update();
  const double target = legacySwitchAppearance(isOn).knobOffset;
  // Hidden (under the angular look) it has nothing to show moving.
  if (!isVisible()) {
    knobOffset_ = target;
    return;
  }
  QPointer<LegacyCapsuleSwitch> self(this);
  // The slide starts from the offset drawn now, so a knob caught on its way does not jump:
  // switched off at +2, it travels from +2 to -8.
  motionFor(*this).animate({"switch knob", Capsule::animationSeconds, MotionCurve::easeInOut, knobOffset_, target},
                           [self](double offset) {
                             // The animation may still deliver steps after the widget is gone; the
                             // QPointer is null by then.
                             if (!self) return;
                             self->knobOffset_ = offset;
                             self->update();
                           });
}

KitAccessibility LegacyCapsuleSwitch::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.hidden = true;
  return a;
}

void LegacyCapsuleSwitch::paintEvent(QPaintEvent*) {
  const LegacySwitchAppearance a = legacySwitchAppearance(isOn_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF capsule(0, 0, Capsule::width, Capsule::height);
  // Half the height as corner radius makes both ends full half circles.
  const double radius = Capsule::height / 2;

  QLinearGradient fill(capsule.topLeft(), capsule.topRight());
  fill.setColorAt(0, toQColor(a.fillLeading));
  fill.setColorAt(1, toQColor(a.fillTrailing));
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(capsule, radius, radius);

  const QPointF centre = capsule.center() + QPointF(knobOffset_, 0);
  const double r = Capsule::knobSize / 2;
  // The shadow: black at 30 %, 1 down, softened by a ring of half its strength.
  QColor shadow = toQColor(a.knobShadow);
  QColor halo = shadow;
  // The halo is a whole disc, not a ring, so it also lies under the shadow. With a shadow alpha of
  // 0.3 the rim shows 0.15, and where both overlap they blend to 1 - 0.85 x 0.7, about 0.4.
  halo.setAlphaF(shadow.alphaF() / 2);
  painter.setBrush(halo);
  painter.drawEllipse(centre + QPointF(0, 1), r + 1, r + 1);
  painter.setBrush(shadow);
  painter.drawEllipse(centre + QPointF(0, 1), r, r);
  painter.setBrush(toQColor(a.knob));
  painter.drawEllipse(centre, r, r);

  painter.setBrush(Qt::NoBrush);
  QPen border(toQColor(a.border), 0.5);
  painter.setPen(border);
  // Inset by half the pen's 0.5 width, so the border's outer edge meets the capsule's edge and is
  // not clipped by the widget.
  painter.drawRoundedRect(capsule.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);
}

}  // namespace qel::ui
