/*
 * Runs a settings row that is a single button, holding a label and two switch drawings of which
 * the look shows one. A click goes to flip(), which writes the binding and then calls apply() to
 * read it back and move both switches. shownOn_ holds the state last shown, so apply() can skip
 * unchanged values and accessibility() reports what is on screen.
 */
#include "ui/kit/qel_toggle.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/legacy_capsule_switch.hpp"
#include "ui/kit/qel_switch_mark.hpp"

namespace qel::ui {

KitAccessibility QELToggleAccessibility::resolve() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = label;
  a.pressable = true;
  if (angular) {
    a.checkable = true;
    a.checked = isOn;
  } else {
    a.value = isOn ? QStringLiteral("On") : QStringLiteral("Off");
  }
  return a;
}

// The initialisers depend on the members' declaration order: shownOn_ reads the isOn_ member after
// it has taken over the binding, and both switches start from shownOn_. The label and switches are
// created without a parent and get this row as theirs when they are added to its layout.
QELToggle::QELToggle(Binding<bool> isOn, const QString& label, QWidget* parent)
    : QAbstractButton(parent),
      isOn_(std::move(isOn)),
      label_(label),
      shownOn_(isOn_.get()),
      layout_(new QHBoxLayout(this)),
      text_(new KitLabel(label)),
      mark_(new QELSwitchMark(shownOn_)),
      capsule_(new LegacyCapsuleSwitch(shownOn_)) {
  ensureKitInstalled();
  // A button's children would otherwise draw in the button text colour, not their own.
  setBackgroundRole(QPalette::Window);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  layout_->addWidget(text_, 0, Qt::AlignVCenter);
  layout_->addStretch(1);
  layout_->addWidget(mark_, 0, Qt::AlignVCenter);
  layout_->addWidget(capsule_, 0, Qt::AlignVCenter);
  connect(this, &QAbstractButton::clicked, this, &QELToggle::flip);
  lookChanged();
}

void QELToggle::flip() {
  // The binding, not the switch, is the truth: a caller that refuses the
  // change keeps the switch where it was.
  isOn_.set(!isOn_.get());
  apply();
}

void QELToggle::apply() {
  const bool on = isOn_.get();
  if (on == shownOn_) return;
  shownOn_ = on;
  // Both switches are updated, the hidden one too, so a change of look only has to swap their
  // visibility.
  mark_->apply(on);
  capsule_->apply(on);
  update();
}

void QELToggle::apply(const QString& label) {
  label_ = label;
  text_->apply(label);
  // The state is read again as well, so one call brings both the label and the switch up to date.
  apply();
}

void QELToggle::lookChanged() {
  const LookContext look = lookContext(*this);
  const ToggleRowAppearance a = toggleRowAppearance(look);
  text_->setFixedStyle({a.labelFont, 0, TextCase::none}, a.labelColor);
  layout_->setContentsMargins(a.horizontalPadding, a.verticalPadding, a.horizontalPadding, a.verticalPadding);
  setMinimumHeight(a.minimumHeight);
  mark_->setVisible(look.angularControls);
  capsule_->setVisible(!look.angularControls);
  update();
}

KitAccessibility QELToggle::accessibility() const {
  return QELToggleAccessibility{lookValue<AngularControlsKey>(*this), label_, shownOn_}.resolve();
}

void QELToggle::paintEvent(QPaintEvent*) {
  const ToggleRowAppearance a = toggleRowAppearance(lookContext(*this));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF box(rect());
  QPainterPath clip;
  clip.addRoundedRect(box, a.cornerRadius, a.cornerRadius);
  QLinearGradient fill(box.topLeft(), box.bottomLeft());
  fill.setColorAt(0, toQColor(a.fillTop));
  fill.setColorAt(1, toQColor(a.fillBottom));
  painter.fillPath(clip, fill);
  // Drawn after the gradient and with a clear fill, so it adds just the border on top.
  paintBox(painter, box, a.cornerRadius, srgbClear(), a.border, a.borderWidth, BorderPlacement::inside);
}

}  // namespace qel::ui
