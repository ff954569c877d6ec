/*
 * Draws the strip at the top of the session window and updates its title, status and leading inset
 * through one apply call, which the constructor also uses. A row layout places the title and
 * status views, while the drag area lies outside the layout and is resized by hand with the
 * header. Mouse events that reach the header itself are passed on to the drag area.
 */
#include "ui/session/native_session_header.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/session/session_chrome_looks.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {
namespace {

constexpr int kHeaderTrailingInset = 20;
constexpr int kHeaderSpacing = 16;
constexpr int kHeaderStatusSpacing = 8;
constexpr double kHeaderStatusDotSize = 6;

// The title: one line, elided at its tail when the header is short of room.
class HeaderTitle final : public QWidget, public KitAccessible {
 public:
  explicit HeaderTitle(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }

  void apply(const QString& title) {
    title_ = title;
    setToolTip(title);
    updateGeometry();
    update();
  }

  // Elided for the current width on every call, so a resize needs no stored text to be updated.
  QString shown() const { return QFontMetrics(font()).elidedText(title_, Qt::ElideRight, width()); }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    // Rounded up, 100.3 to 101, because a width cut down to 100 could elide a title that has all
    // the room it asked for.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(title_))),
            static_cast<int>(std::ceil(metrics.height()))};
  }
  // A minimum width of 0 lets the row shrink the title while the fixed-size status keeps its
  // width. In a header 400 wide with a leading inset of 80 and a status of 100, the title gets at
  // most 400 - 80 - 20 - 16 - 100 = 184.
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    // The full title, even while the drawn one is elided.
    a.name = title_;
    return a;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown());
  }

 private:
  QString title_;
};

// The dot and the status text, one element for assistive tools.
class HeaderStatus final : public QWidget, public KitAccessible {
 public:
  explicit HeaderStatus(QWidget* parent) : QWidget(parent) {
    setFont(toQFont(systemFont(11)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  void apply(const QString& status, const SrgbColor& color) {
    status_ = status;
    dotColor_ = color;
    // Derived once here from the dot's colour, so the two change together and painting only reads
    // them.
    textColor_ = headerStatusTextColor(color);
    updateGeometry();
    update();
  }

  SrgbColor textColor() const { return textColor_; }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    const double text = metrics.horizontalAdvance(status_);
    // Dot, gap and text side by side: a text 50.3 wide gives 6 + 8 + 50.3 = 64.3, rounded up to
    // 65. paintEvent must use the same offsets, or the text would be cut off.
    return {static_cast<int>(std::ceil(kHeaderStatusDotSize + kHeaderStatusSpacing + text)),
            static_cast<int>(std::ceil(std::max(metrics.height(), kHeaderStatusDotSize)))};
  }

  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    a.name = status_;
    return a;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(drawableColor(dotColor_, srgbClear())));
    // Centred on the height: in a widget 14 high the dot's top is at (14 - 6) / 2 = 4.
    painter.drawEllipse(QRectF(0, (height() - kHeaderStatusDotSize) / 2, kHeaderStatusDotSize, kHeaderStatusDotSize));
    painter.setFont(font());
    painter.setPen(toQColor(textColor_));
    // The text starts at 6 + 8 = 14 and gets the rest of the width, as sizeHint reserved it.
    const int textX = static_cast<int>(kHeaderStatusDotSize + kHeaderStatusSpacing);
    painter.drawText(QRect(textX, 0, width() - textX, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     status_);
  }

 private:
  QString status_;
  SrgbColor dotColor_;
  SrgbColor textColor_;
};

}  // namespace

NativeSessionHeader::NativeSessionHeader(const QString& title, const QString& status, const SrgbColor& statusColor,
                                         double leadingInset, QWidget* parent)
    : QWidget(parent) {
  ensureKitInstalled();
  setFixedHeight(kNativeSessionHeaderHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Behind the content: the first child is drawn first.
  dragArea_ = NativeWindowDragArea::make(this);
  auto* titleView = new HeaderTitle(this);
  // Set on the widget itself, since the title view measures, elides and draws with its own font().
  titleView->setFont(toQFont(systemFont(12, FontWeight::medium)));
  titleView_ = titleView;
  statusGroup_ = new HeaderStatus(this);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(kHeaderSpacing);
  row->addWidget(titleView_, 0, Qt::AlignVCenter);
  row->addWidget(statusGroup_, 0, Qt::AlignVCenter);
  // The stretch takes the spare width, which keeps the title and status together at the leading
  // end.
  row->addStretch(1);
  // Must come last: apply uses both child views and the layout created above.
  apply(title, status, statusColor, leadingInset);
}

void NativeSessionHeader::apply(const QString& title, const QString& status, const SrgbColor& statusColor,
                                double leadingInset) {
  title_ = title;
  // The two view classes are local to this source file, so the members are plain QWidget pointers.
  // The casts hold because the constructor stores exactly these types and nothing reassigns them.
  static_cast<HeaderTitle*>(titleView_)->apply(title);
  static_cast<HeaderStatus*>(statusGroup_)->apply(status, statusColor);
  // NaN has to be caught before the clamp, which would let it through to the rounding. Finite
  // values are limited: -5 becomes 0 and 5000 becomes 4096.
  const double inset = std::isfinite(leadingInset) ? std::clamp(leadingInset, 0.0, 4096.0) : 0.0;
  layout()->setContentsMargins(static_cast<int>(std::lround(inset)), 0, kHeaderTrailingInset, 0);
}

QString NativeSessionHeader::shownTitle() const { return static_cast<HeaderTitle*>(titleView_)->shown(); }

SrgbColor NativeSessionHeader::statusTextColor() const { return static_cast<HeaderStatus*>(statusGroup_)->textColor(); }

KitAccessibility NativeSessionHeader::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Grouping;
  a.name = "QEL " + title_;
  return a;
}

void NativeSessionHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.7f));
  gradient.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0));
  painter.fillRect(rect(), gradient);
}

void NativeSessionHeader::resizeEvent(QResizeEvent* event) {
  // No layout manages the drag area, so without this it would keep its old size when the window is
  // resized.
  dragArea_->setGeometry(rect());
  QWidget::resizeEvent(event);
}

// The drag area covers the header from its origin, so the header's
// coordinates are the area's.
void NativeSessionHeader::mousePressEvent(QMouseEvent* event) { QApplication::sendEvent(dragArea_, event); }
void NativeSessionHeader::mouseDoubleClickEvent(QMouseEvent* event) { QApplication::sendEvent(dragArea_, event); }
void NativeSessionHeader::mouseMoveEvent(QMouseEvent* event) { QApplication::sendEvent(dragArea_, event); }
void NativeSessionHeader::mouseReleaseEvent(QMouseEvent* event) { QApplication::sendEvent(dragArea_, event); }

}  // namespace qel::ui
