#include "app/widgets/conference/session_review_status_bar_view.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

namespace qel::app {

SessionReviewStatusBarView::SessionReviewStatusBarView(conference::SessionReviewController* controller,
                                                       ui::Binding<bool> showFrameNotes, QWidget* parent)
    : QWidget(parent), controller_(controller), showFrameNotes_(std::move(showFrameNotes)) {
  setObjectName("player.review-status-bar");
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, 0.7F));
  dark.setColor(QPalette::WindowText, Qt::white);
  setPalette(dark);
  auto* row = new QHBoxLayout(this);
  message_ = new QLabel;
  message_->setTextFormat(Qt::PlainText);
  message_->setMinimumWidth(0);
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(message_, 1);
  auto* notes = new QToolButton;
  notes->setText("Frame notes");
  notes->setAutoRaise(true);
  notes_ = notes;
  connect(notes, &QAbstractButton::clicked, this, [this] { showFrameNotes_.set(!showFrameNotes_.get()); });
  row->addWidget(notes);
}

void SessionReviewStatusBarView::setMessage(const std::string& message) {
  fullMessage_ = QString::fromStdString(message);
  message_->setToolTip(fullMessage_);
  elide();
}

void SessionReviewStatusBarView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elide();
}

// Review messages can carry text from the service: plain, on one line, cut
// to the bar.
void SessionReviewStatusBarView::elide() {
  if (QLayout* row = layout()) row->activate();
  message_->setText(message_->fontMetrics().elidedText(fullMessage_, Qt::ElideRight, message_->width()));
}

}  // namespace qel::app
