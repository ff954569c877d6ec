/*
 * Measures and paints one line of text in a fixed-size box. setText requests a new layout when the
 * text differs, sizeHint derives the box from font and padding, and paintEvent elides what still
 * does not fit.
 */
#include "app/widgets/conference/chat_tag.hpp"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

namespace qel::app {

ChatTag::ChatTag(const QString& text, Style style, QWidget* parent) : QWidget(parent), style_(std::move(style)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setText(text);
}

void ChatTag::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize ChatTag::sizeHint() const {
  const QFontMetrics metrics(style_.font);
  // Identities and timecodes are short; a longer text is cut, never widens the row.
  const int width = std::min(metrics.horizontalAdvance(text_), 220);
  // The cap leaves out the padding: text 300 wide with paddingX 5 gives 220 + 10 = 230.
  return {width + 2 * style_.paddingX, metrics.height() + 2 * style_.paddingY};
}

void ChatTag::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), style_.background);
  if (style_.border.alpha() > 0) {
    painter.setPen(QPen(style_.border, 0.5));
    // Half the 0.5 pen lies on either side of its path, so insetting by 0.25 keeps the outline
    // from being clipped.
    painter.drawRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
  }
  painter.setFont(style_.font);
  painter.setPen(style_.text);
  const QRect inner = rect().adjusted(style_.paddingX, style_.paddingY, -style_.paddingX, -style_.paddingY);
  const QString shown = QFontMetrics(style_.font).elidedText(text_, Qt::ElideRight, inner.width());
  painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

}  // namespace qel::app
