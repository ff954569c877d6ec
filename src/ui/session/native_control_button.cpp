#include "ui/session/native_control_button.hpp"

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

NativeControlButton::NativeControlButton(const QString& label, QELNativeControlButtonStyle style, QWidget* parent)
    : QAbstractButton(parent) {
  ensureKitInstalled();
  setAttribute(Qt::WA_Hover, true);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setFont(toQFont(systemFont(11, FontWeight::medium)));
  setMinimumHeight(static_cast<int>(kNativeTextControlMinimumHeight));
  apply(label, style);
}

void NativeControlButton::apply(const QString& label, QELNativeControlButtonStyle style) {
  label_ = label;
  style_ = style;
  updateGeometry();
  update();
}

NativeTextControlLook NativeControlButton::look() const {
  return nativeTextControlLook(style_.selected, hovering_, isEnabled(), isDown());
}

QSize NativeControlButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(label_))),
          static_cast<int>(std::max(kNativeTextControlMinimumHeight, std::ceil(metrics.height())))};
}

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
  const NativeTextControlLook l = look();
  QPainter painter(this);
  painter.setOpacity(l.opacity);
  painter.setFont(font());
  painter.setPen(toQColor(l.foreground));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, label_);
  if (l.underlineOpacity > 0) {
    painter.setOpacity(l.opacity * l.underlineOpacity);
    const double top = height() - kNativeTextControlUnderlineLift - 1;
    painter.fillRect(QRectF(0, top, kNativeTextControlUnderlineWidth, 1), Qt::white);
  }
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

QELNativeSettingsButton::QELNativeSettingsButton(Binding<bool> presented, QWidget* parent)
    : NativeControlButton("Settings", {presented.get()}, parent), presented_(std::move(presented)) {
  // Linux spells the command's shortcut Ctrl+, (Command-comma elsewhere).
  setToolTip("Session controls (Ctrl+,)");
  connect(this, &QAbstractButton::clicked, this, [this] {
    presented_.set(!presented_.get());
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
