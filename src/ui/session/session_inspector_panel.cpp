/*
 * Builds a translucent black panel with a fixed title row above a scrolling column, and paints its
 * own background and divider. The constructor wires everything once; afterwards apply changes only
 * the title, and scroll requests go to the reader built over the same scroll area. A click on the
 * button is passed on as doneClicked, which leaves the closing to whoever is connected.
 */
#include "ui/session/session_inspector_panel.hpp"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <algorithm>

#include "ui/core/session/qel_native_style.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::ui {
namespace {
const QString doneText = QStringLiteral("Done");
}  // namespace

InspectorDoneButton::InspectorDoneButton(QWidget* parent) : QAbstractButton(parent) {
  setText(doneText);
  setFont(toQFont(systemFont(12, FontWeight::medium)));
  setToolTip("Close controls (Esc)");
  setMinimumSize(minimumWidth, minimumHeight);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
}

// The fixed size policy makes this hint the size a layout gives, so a text wider than 36 or a font
// taller than 26 enlarges the button instead of being cut.
QSize InspectorDoneButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {std::max(minimumWidth, metrics.horizontalAdvance(text())), std::max(minimumHeight, metrics.height())};
}

KitAccessibility InspectorDoneButton::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = text();
  a.pressable = true;
  return a;
}

void InspectorDoneButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(toQColor(QELNativeStyle::chromeSecondary()));
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// reader_ is built from the scroll area, so scrollArea_ has to stay declared before it.
SessionInspectorPanel::SessionInspectorPanel(QWidget* content, QWidget* parent)
    : QWidget(parent),
      title_(new QLabel),
      done_(new InspectorDoneButton),
      scrollArea_(new QScrollArea),
      reader_(*scrollArea_) {
  // Children inherit this text colour unless they set their own; the button paints itself in the
  // secondary one.
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, toQColor(QELNativeStyle::chromePrimary()));
  setPalette(palette);

  title_->setTextFormat(Qt::PlainText);
  title_->setFont(toQFont(systemFont(17)));
  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(sideInset, titleInsetTop, sideInset, titleInsetBottom);
  // The title and "Done" share their text's baseline: both sit on the row's bottom edge.
  titleRow->addWidget(title_, 0, Qt::AlignBottom);
  titleRow->addStretch(1);
  titleRow->addWidget(done_, 0, Qt::AlignBottom);
  connect(done_, &QAbstractButton::clicked, this, &SessionInspectorPanel::doneClicked);

  auto* stack = new QWidget;
  auto* stackLayout = new QVBoxLayout(stack);
  stackLayout->setContentsMargins(sideInset, 0, sideInset, contentInsetBottom);
  stackLayout->setSpacing(0);
  // Null content is accepted and leaves the column empty. The stretch after it keeps short content
  // at the top.
  if (content) stackLayout->addWidget(content);
  stackLayout->addStretch(1);
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollArea_->setWidgetResizable(true);
  scrollArea_->setWidget(stack);
  // setWidget turns on the background fill of the widget it is given, so the stack's fill has to
  // be cleared after that call. With the viewport's off as well, the panel's own black shows
  // through.
  scrollArea_->viewport()->setAutoFillBackground(false);
  stack->setAutoFillBackground(false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The title and the button were made without a parent; joining the panel's layout makes the
  // panel their parent and owner.
  column->addLayout(titleRow);
  column->addWidget(scrollArea_, 1);
}

void SessionInspectorPanel::apply(const QString& title) { title_->setText(title); }

bool SessionInspectorPanel::scrollTo(const QString& identifier) {
  return reader_.scrollTo(identifier, scrollSeconds, MotionCurve::easeOut);
}

void SessionInspectorPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), toQColor(srgbBlack(0.9)));
  painter.fillRect(QRect(0, 0, 1, height()), toQColor(QELNativeStyle::chromeDivider()));
}

}  // namespace qel::ui
