/*
 * Paints a lettered box whose colours follow its kind and the on/off flag stored here. apply()
 * changes the flag and asks for a repaint, while a click leaves it alone. Size, colours and font
 * are looked up from the current look at each use, so a new look needs no more than lookChanged().
 */
#include "ui/meters/speaker_channel_toggle.hpp"

#include <QtGui/QPainter>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

SpeakerChannelToggle::SpeakerChannelToggle(SpeakerToggleKind kind, int channel, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), channel_(channel) {
  ensureKitInstalled();
  setFocusPolicy(Qt::TabFocus);
  setText(kind == SpeakerToggleKind::solo ? QStringLiteral("S") : QStringLiteral("M"));
  // Sets the first fixed size. sizeHint() returns the current size, so without this call it would
  // report the widget's default size.
  lookChanged();
}

void SpeakerChannelToggle::apply(bool isOn) {
  if (isOn == isOn_) return;
  isOn_ = isOn;
  update();
}

SpeakerToggleAppearance SpeakerChannelToggle::appearance() const {
  return speakerStripStyle(lookContext(*this)).toggleAppearance(kind_, isOn_);
}

void SpeakerChannelToggle::lookChanged() {
  const SpeakerStripStyle style = speakerStripStyle(lookContext(*this));
  setFixedSize(style.toggleWidth, style.toggleHeight);
  update();
}

KitAccessibility SpeakerChannelToggle::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  // Read aloud one-based: channel 0 becomes "Solo channel 1". Widening before adding keeps the sum
  // from overflowing int.
  a.name = (kind_ == SpeakerToggleKind::solo ? QStringLiteral("Solo channel ") : QStringLiteral("Mute channel ")) +
           QString::number(static_cast<long long>(channel_) + 1);
  a.value = isOn_ ? QStringLiteral("On") : QStringLiteral("Off");
  a.pressable = true;
  a.checkable = true;
  a.checked = isOn_;
  return a;
}

QSize SpeakerChannelToggle::sizeHint() const { return size(); }

void SpeakerChannelToggle::paintEvent(QPaintEvent*) {
  const SpeakerStripStyle style = speakerStripStyle(lookContext(*this));
  const SpeakerToggleAppearance a = style.toggleAppearance(kind_, isOn_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // A fully transparent border gets width 0, so no stroke is asked for.
  const double borderWidth = a.border.opacity > 0 ? 1.0 : 0.0;
  paintBox(painter, QRectF(rect()), style.toggleCornerRadius, a.fill, a.border, borderWidth, BorderPlacement::inside);
  painter.setFont(toQFont(style.letterFont));
  painter.setPen(toQColor(a.letterColor));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace qel::ui
