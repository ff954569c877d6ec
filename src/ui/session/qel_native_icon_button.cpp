/*
 * Paints a square symbol button from its hover state and an off flag, and runs a given callback on
 * each click. apply replaces title, symbol and flag, and enter and leave events switch the hover
 * state; each asks for a repaint, in which look() works out the colours afresh.
 */
#include "ui/session/qel_native_icon_button.hpp"

#include <QtGui/QPainter>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::ui {

QELNativeIconButton::QELNativeIconButton(const QString& title, const QString& systemImage, bool off,
                                         std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)) {
  ensureKitInstalled();
  setAttribute(Qt::WA_Hover, true);
  // Tab reaches the button but a click does not focus it, so clicking leaves the keyboard focus
  // where it was.
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(static_cast<int>(kNativeIconButtonSide), static_cast<int>(kNativeIconButtonSide));
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The action may be empty; calling an empty std::function would throw.
    if (action_) action_();
  });
  apply(title, systemImage, off);
}

void QELNativeIconButton::apply(const QString& title, const QString& systemImage, bool off) {
  title_ = title;
  systemImage_ = systemImage;
  off_ = off;
  setToolTip(title);
  update();
}

QSize QELNativeIconButton::sizeHint() const {
  return {static_cast<int>(kNativeIconButtonSide), static_cast<int>(kNativeIconButtonSide)};
}

KitAccessibility QELNativeIconButton::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = title_;
  a.pressable = true;
  return a;
}

void QELNativeIconButton::paintEvent(QPaintEvent*) {
  const NativeIconButtonLook l = look();
  QPainter painter(this);
  painter.fillRect(rect(), toQColor(l.background));
  const int side = static_cast<int>(kNativeIconButtonSymbolSize);
  const QImage symbol = SymbolImage::render(systemImage_.toStdString(), QSize(side, side), toQColor(l.symbol));
  // Centres the symbol: 14 px in a side of 36 starts at (11, 11).
  painter.drawImage(QPoint((width() - side) / 2, (height() - side) / 2), symbol);
}

void QELNativeIconButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void QELNativeIconButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace qel::ui
