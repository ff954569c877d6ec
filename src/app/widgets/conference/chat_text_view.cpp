/*
 * Lays out and paints plain text with QTextLayout, wrapped to the width the parent layout offers
 * or elided on one line. The setters that affect size end in changed(), which drops the cached
 * height and requests new geometry; heightForWidth and sizeHint then measure wrapped text through
 * layoutHeight. Painting runs the same layOut as measuring, so the lines drawn match the height
 * reserved.
 */
#include "app/widgets/conference/chat_text_view.hpp"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>
#include <cmath>

namespace qel::app {

namespace {

QTextOption wrapping(bool centred) {
  QTextOption option;
  if (centred) option.setAlignment(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(Qt::LayoutDirectionAuto);
  return option;
}

// Lays `text` out in lines of `width`; returns the height used.
double layOut(QTextLayout& layout, double width, bool centred) {
  layout.setTextOption(wrapping(centred));
  layout.beginLayout();
  double height = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides where this line breaks, and so where the next createLine starts; height()
    // is meaningful once it is set.
    line.setLineWidth(width);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  return height;
}

}  // namespace

ChatTextView::ChatTextView(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ChatTextView::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  changed();
}

void ChatTextView::setTextFont(const QFont& font) {
  font_ = font;
  changed();
}

void ChatTextView::setTextColor(const QColor& color) {
  color_ = color;
  update();
}

void ChatTextView::setSingleLine(bool singleLine) {
  singleLine_ = singleLine;
  // Ignored lets the layout make the view narrower than its text, which paintEvent then elides;
  // Fixed holds it to one line's height. Switching back restores the constructor's wrapping
  // policy.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  if (!singleLine) {
    policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
  }
  setSizePolicy(policy);
  changed();
}

void ChatTextView::setCentred(bool centred) {
  centred_ = centred;
  changed();
}

void ChatTextView::setPadding(int horizontal, int vertical) {
  paddingX_ = horizontal;
  paddingY_ = vertical;
  changed();
}

void ChatTextView::changed() {
  // Marks the cache empty; otherwise a new text or font would keep the old height at an unchanged
  // width.
  cachedWidth_ = -1;
  updateGeometry();
  update();
}

int ChatTextView::layoutHeight(int width) const {
  if (width == cachedWidth_) return cachedHeight_;
  // Padding wider than the view still leaves a line width of 1. At width 200 with both paddings
  // 18, text wraps in 164, and two lines of 13.5 give 27 + 36 = 63.
  const int inner = std::max(1, width - 2 * paddingX_);
  QTextLayout layout(text_, font_);
  const double height = text_.isEmpty() ? QFontMetrics(font_).height() : layOut(layout, inner, centred_);
  cachedWidth_ = width;
  cachedHeight_ = static_cast<int>(std::ceil(height)) + 2 * paddingY_;
  return cachedHeight_;
}

int ChatTextView::heightForWidth(int width) const {
  if (singleLine_) return sizeHint().height();
  return layoutHeight(width);
}

QSize ChatTextView::sizeHint() const {
  const QFontMetrics metrics(font_);
  const int lineHeight = metrics.height() + 2 * paddingY_;
  if (singleLine_) return {metrics.horizontalAdvance(text_) + 2 * paddingX_, lineHeight};
  // As wide as the text on one line up to a modest width; the layout asks
  // heightForWidth for the width it gives.
  const int natural = std::min(metrics.horizontalAdvance(text_.left(400)) + 2 * paddingX_ + 1, 600);
  // Text 120 wide with paddingX 18 gives a natural width of 157. Measuring it here replaces the
  // one cached height, so heightForWidth at another width lays out again.
  return {natural, layoutHeight(natural)};
}

QSize ChatTextView::minimumSizeHint() const {
  const QFontMetrics metrics(font_);
  return {std::min(sizeHint().width(), 2 * paddingX_ + metrics.averageCharWidth() * 2),
          metrics.height() + 2 * paddingY_};
}

void ChatTextView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(color_);
  const QRect inner = rect().adjusted(paddingX_, paddingY_, -paddingX_, -paddingY_);
  if (singleLine_) {
    const QString shown = QFontMetrics(font_).elidedText(text_, Qt::ElideRight, inner.width());
    painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    return;
  }
  QTextLayout layout(text_, font_);
  layOut(layout, inner.width(), centred_);
  layout.draw(&painter, inner.topLeft());
}

}  // namespace qel::app
