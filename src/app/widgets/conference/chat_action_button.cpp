/*
 * Paints two flat buttons straight from stored colours, fonts and sizes. The setters record a
 * value and ask Qt for a repaint or a new layout; paintEvent() then combines those values with the
 * pressed and enabled state that QAbstractButton keeps. Click and keyboard handling stay with that
 * base class.
 */
#include "app/widgets/conference/chat_action_button.hpp"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"

namespace qel::app {

ChatActionButton::ChatActionButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent),
      color_(QColor::fromRgbF(1, 1, 1, 0.45F)),
      font_(ui::toQFont(ui::monospacedFont(8, ui::FontWeight::medium))) {
  setText(title);
  setAccessibleName(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void ChatActionButton::setTextColor(const QColor& color) {
  color_ = color;
  update();
}

void ChatActionButton::setTextFont(const QFont& font) {
  font_ = font;
  updateGeometry();
}

void ChatActionButton::setMinimumHitSize(QSize size) {
  minimum_ = size;
  updateGeometry();
}

QSize ChatActionButton::sizeHint() const {
  const QFontMetrics metrics(font_);
  // Text on a filled background needs 12 of air on each side; bare text sits flush with its
  // neighbours.
  const int padding = background_.alpha() > 0 ? 12 : 0;
  // With a fill, text 40 wide asks for 40 + 24 = 64. A minimum of 0 × 44 then raises only the
  // height. The default minimum_ is an invalid size of -1 × -1, which changes nothing.
  return QSize(metrics.horizontalAdvance(text()) + 2 * padding, metrics.height()).expandedTo(minimum_);
}

void ChatActionButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isDown() ? kChatPressedOpacity : 1.0);
  if (background_.alpha() > 0) painter.fillRect(rect(), background_);
  painter.setFont(font_);
  // Disabled text takes a fixed white 0.3, whatever setTextColor() was given.
  painter.setPen(isEnabled() ? color_ : QColor::fromRgbF(1, 1, 1, 0.3F));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

ChatSymbolButton::ChatSymbolButton(std::string symbol, int symbolSize, QSize frame, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), symbolSize_(symbolSize), frame_(frame) {
  setFixedSize(frame);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void ChatSymbolButton::setSymbol(std::string symbol) {
  // An unchanged symbol costs no repaint.
  if (symbol == symbol_) return;
  symbol_ = std::move(symbol);
  update();
}

void ChatSymbolButton::setTint(const QColor& tint) {
  tint_ = tint;
  update();
}

void ChatSymbolButton::setBackground(const QColor& background) {
  background_ = background;
  update();
}

void ChatSymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isDown() ? kChatPressedOpacity : 1.0);
  if (background_.alpha() > 0) painter.fillRect(rect(), background_);
  const QSize size(symbolSize_, symbolSize_);
  const QImage image = ui::SymbolImage::render(symbol_, size, tint_);
  // Centres the symbol: a side of 10 in a 26 × 26 button starts at (8, 8).
  const QPoint origin((width() - symbolSize_) / 2, (height() - symbolSize_) / 2);
  painter.drawImage(origin, image);
}

}  // namespace qel::app
