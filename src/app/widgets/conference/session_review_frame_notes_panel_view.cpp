#include "app/widgets/conference/session_review_frame_notes_panel_view.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtWidgets/QLayout>

#include "app/conference/session_review_frame_notes_content.hpp"
#include "app/widgets/conference/session_review_square_frame_notes_panel_view.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "app/widgets/conference/session_review_touch_frame_notes_panel_view.hpp"

namespace qel::app {

SessionReviewFrameNotesPanelView::SessionReviewFrameNotesPanelView(SessionReviewIntents intents,
                                                                   ui::Binding<bool> isPresented, bool embedded,
                                                                   QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), isPresented_(std::move(isPresented)), embedded_(embedded) {
  setObjectName("player.frame-notes-panel");
  touch_ = sessionReviewTouchStyle(*this);
  rebuild();
}

void SessionReviewFrameNotesPanelView::apply(const SessionReviewViewState& review) {
  review_ = review;
  if (sessionReviewTouchStyle(*this) != touch_) {
    touch_ = !touch_;
    rebuild();
  }
  panel_->apply(review_);
  place();
}

void SessionReviewFrameNotesPanelView::rebuild() {
  if (panel_) {
    // A panel may go from inside its own button's click.
    panel_->hide();
    panel_->deleteLater();
  }
  if (touch_) {
    panel_ = new SessionReviewTouchFrameNotesPanelView(intents_, isPresented_, this);
  } else {
    panel_ = new SessionReviewSquareFrameNotesPanelView(intents_, isPresented_, embedded_, this);
  }
  panel_->installEventFilter(this);
  panel_->apply(review_);
  panel_->show();
  place();
  updateGeometry();
}

QSize SessionReviewFrameNotesPanelView::sizeHint() const { return panel_->sizeHint(); }

int SessionReviewFrameNotesPanelView::heightForWidth(int width) const { return panel_->heightForWidth(width); }

bool SessionReviewFrameNotesPanelView::eventFilter(QObject* watched, QEvent* event) {
  // Sections shown or hidden change the height the panel asks for; it is
  // known once the panel's layout has taken the change.
  if (watched == panel_ && event->type() == QEvent::LayoutRequest) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          place();
          // Embedded, the host's layout follows the panel's new height.
          updateGeometry();
        },
        Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void SessionReviewFrameNotesPanelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// Embedded, the square panel fills the view; otherwise the panel is
// centred across at its width and takes the height it asks for, within its
// limit and the view's.
void SessionReviewFrameNotesPanelView::place() {
  if (!touch_ && embedded_) {
    panel_->setGeometry(rect());
    return;
  }
  const int panelWidth = static_cast<int>(std::lround(sessionReviewPanelWidth(touch_, width())));
  panel_->setFixedWidth(panelWidth);
  const int wanted = panel_->heightForWidth(panelWidth);
  const int height = std::min(
      {wanted > 0 ? wanted : panel_->sizeHint().height(), panel_->maximumHeight(), std::max(this->height(), 1)});
  panel_->setGeometry((width() - panelWidth) / 2, 0, panelWidth, height);
}

}  // namespace qel::app
