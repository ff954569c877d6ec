/*
 * Paints a flat text button by hand and keeps the two flags its look depends on. setSelected and
 * the enter and leave handlers change a flag and ask for a repaint; paintEvent then reads the
 * flags together with the button's own pressed and enabled state. labelRect and sizeHint use the
 * same vertical padding, so the label gets exactly one line's height.
 */
#include "app/widgets/conference/review_bar_text_button.hpp"

#include <QtGui/QPainter>

#include "app/widgets/conference/session_review_style.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::app {

namespace {

constexpr int kMarkWidth = 12;
constexpr double kBrightOpacity = 0.95;
constexpr double kDimOpacity = 0.6;

}  // namespace

ReviewBarTextButton::ReviewBarTextButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(ui::toQFont(ui::systemFont(kPointSize)));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ReviewBarTextButton::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

QRect ReviewBarTextButton::labelRect() const { return rect().adjusted(0, kVerticalPadding, 0, -kVerticalPadding); }

QSize ReviewBarTextButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()), metrics.height() + 2 * kVerticalPadding};
}

void ReviewBarTextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isEnabled() ? 1 : kDisabledOpacity);
  const bool bright = selected_ || hovering_ || isDown();
  painter.setPen(reviewWhite(bright ? kBrightOpacity : kDimOpacity));
  painter.setFont(font());
  const QRect label = labelRect();
  painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  // QRect::bottom() is top + height - 1, so the mark covers the label's last pixel row and stays
  // out of the padding.
  if (selected_) painter.fillRect(QRect(label.left(), label.bottom(), kMarkWidth, 1), Qt::white);
}

void ReviewBarTextButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ReviewBarTextButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace qel::app
