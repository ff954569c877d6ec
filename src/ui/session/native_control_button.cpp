/*
 * Text buttons that keep a label, a style and a hover flag, and build a fresh body value from them
 * whenever they are measured or painted. Changes therefore only store state and ask for a repaint.
 * The settings button adds a binding as its source of truth: a click writes the binding, then
 * refresh copies it back into the style.
 */
#include "ui/session/native_control_button.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include "ui/kit/look.hpp"

namespace qel::ui {

NativeControlButton::NativeControlButton(const QString& label, QELNativeControlButtonStyle style, QWidget* parent)
    : QAbstractButton(parent) {
  ensureKitInstalled();
  setAttribute(Qt::WA_Hover, true);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setFont(NativeTextControl::font());
  setMinimumHeight(static_cast<int>(kNativeTextControlMinimumHeight));
  apply(label, style);
}

void NativeControlButton::apply(const QString& label, QELNativeControlButtonStyle style) {
  label_ = label;
  style_ = style;
  // The ideal width follows the label, so the surrounding layout has to ask for it again.
  updateGeometry();
  update();
}

NativeTextControl NativeControlButton::body() const {
  // The values are matched by position, so their order must stay that of the fields in
  // NativeTextControl: label, selected, pressed, isEnabled, hovering.
  return {label_, style_.selected, isDown(), isEnabled(), hovering_};
}

QSize NativeControlButton::sizeHint() const { return body().idealSize(); }

KitAccessibility NativeControlButton::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = label_;
  a.pressable = true;
  a.selectable = true;
  a.selected = style_.selected;
  return a;
}

void NativeControlButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  body().paint(painter, rect());
}

void NativeControlButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void NativeControlButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void NativeControlButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) update();
  QAbstractButton::changeEvent(event);
}

// The base class is initialised before the member, so presented.get() is read before the binding
// is moved away.
QELNativeSettingsButton::QELNativeSettingsButton(Binding<bool> presented, QWidget* parent)
    : NativeControlButton("Settings", {presented.get()}, parent), presented_(std::move(presented)) {
  // Linux spells the command's shortcut Ctrl+, (Command-comma elsewhere).
  setToolTip("Session controls (Ctrl+,)");
  connect(this, &QAbstractButton::clicked, this, [this] {
    presented_.set(!presented_.get());
    // Reads the binding back, so the button shows the value it now holds.
    refresh();
  });
}

void QELNativeSettingsButton::refresh() { apply("Settings", {presented_.get()}); }

KitAccessibility QELNativeSettingsButton::accessibility() const {
  KitAccessibility a = NativeControlButton::accessibility();
  a.value = presented_.get() ? "Open" : "Closed";
  return a;
}

}  // namespace qel::ui
