/*
 * Turns mouse drags on a transparent capture layer into a stroke held by state_, shows that stroke
 * while it is under way, and passes progress, commits and commands on through intents_. Mouse
 * events arrive through eventFilter, which feeds state_ and then calls refreshStroke, so the
 * overlay follows what state_ holds. Toolbar choices go the same way: an action changes state_ and
 * refreshToolbar hands the result back to the toolbar. apply must store the new snapshot before it
 * refreshes, because both refreshes and the drag calls read review_.
 */
#include "app/widgets/conference/session_review_drawing_editor_view.hpp"

#include <QtGui/QMouseEvent>

#include "app/widgets/conference/session_review_drawing_editor_toolbar.hpp"
#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "conference/review/session_review_video_geometry.hpp"

namespace qel::app {

namespace {
namespace drawing_editor {

// The gap below the toolbar in both styles, and the least gap on either side of it in the touch
// style only.
constexpr int kToolbarPadding = 12;

SessionReviewViewState::Strokes noStrokes() {
  return std::make_shared<const std::vector<conference::SessionReviewStroke>>();
}

}  // namespace drawing_editor
}  // namespace

using namespace drawing_editor;

SessionReviewDrawingEditorView::SessionReviewDrawingEditorView(SessionReviewIntents intents, double aspectRatio,
                                                               bool navigableStill, QWidget* parent)
    : QWidget(parent),
      intents_(std::move(intents)),
      aspectRatio_(aspectRatio),
      navigableStill_(navigableStill),
      state_(SessionReviewDrawingEditorState::Sink{
          .publishProgress =
              [this](const conference::SessionReviewStroke& stroke) {
                SessionReviewIntents::call(intents_.publishDrawingProgress, stroke);
              },
          .commit =
              [this](conference::SessionReviewStroke stroke) {
                SessionReviewIntents::call(intents_.commitDrawing, std::move(stroke));
              },
      }) {
  setObjectName("player.review-drawing-editor");
  // The capture layer: transparent, yet every press on it is the editor's.
  capture_ = new QWidget(this);
  capture_->setObjectName("player.review-drawing-editor.capture");
  // The layer paints no background of its own, so the picture beneath stays visible.
  capture_->setAttribute(Qt::WA_NoSystemBackground);
  capture_->setCursor(Qt::CrossCursor);
  capture_->installEventFilter(this);
  stroke_ = new SessionReviewDrawingOverlayView(noStrokes(), noStrokes(), aspectRatio_, nullptr, this);
  // The overlay is created after the capture layer and so lies above it; it must let the mouse
  // through or drags would stop there.
  stroke_->setAttribute(Qt::WA_TransparentForMouseEvents);
  stroke_->hide();
  // rebuildToolbar picks the toolbar class from touch_, so the style has to be read first.
  touch_ = sessionReviewTouchStyle(*this);
  rebuildToolbar();
}

SessionReviewDrawingEditorView::~SessionReviewDrawingEditorView() {
  // Going away gives the stroke up; nothing is sent.
  state_.resetStroke();
}

// The snapshot is stored before anything else runs, since the steps below read it. An absent
// presentation is reported to state_ as no frame. The toolbar is replaced only when the host's
// touch style has changed.
void SessionReviewDrawingEditorView::apply(const SessionReviewViewState& review, double aspectRatio) {
  review_ = review;
  aspectRatio_ = aspectRatio;
  std::optional<std::string> presented;
  if (review.presentation) presented = review.presentation->frameId;
  state_.observePresentedFrame(presented);
  if (sessionReviewTouchStyle(*this) != touch_) {
    touch_ = !touch_;
    rebuildToolbar();
  }
  refreshToolbar();
  refreshStroke();
}

// Clearing dragStart_ along with the stroke matters when the button is still down: later moves and
// the release then find no drag and commit nothing.
void SessionReviewDrawingEditorView::finishDrawing() {
  state_.resetStroke();
  dragStart_.reset();
  refreshStroke();
  SessionReviewIntents::call(intents_.finishDrawing);
}

QRectF SessionReviewDrawingEditorView::pictureRect() const {
  const auto fitted = conference::SessionReviewVideoGeometry::videoRect(
      {static_cast<double>(width()), static_cast<double>(height())}, aspectRatio_);
  return {fitted.x, fitted.y, fitted.width, fitted.height};
}

bool SessionReviewDrawingEditorView::eventFilter(QObject* watched, QEvent* event) {
  // A control shown or hidden changes the toolbar's width; it is known once
  // the toolbar's layout has taken the change.
  if (watched == toolbar_ && event->type() == QEvent::LayoutRequest) {
    // Queued with the editor as context, so the call is dropped if the editor is destroyed first.
    // The event itself still goes on to the toolbar. A replaced toolbar that awaits deletion no
    // longer equals toolbar_ and triggers nothing.
    QMetaObject::invokeMethod(
        this, [this] { layoutChildren(); }, Qt::QueuedConnection);
  }
  if (watched != capture_) return QWidget::eventFilter(watched, event);
  const auto point = [](const QPointF& at) { return ReviewEditorPoint{at.x(), at.y()}; };
  const QRectF picture = pictureRect();
  const conference::ReviewRect rect{picture.x(), picture.y(), picture.width(), picture.height()};
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // Other buttons are swallowed without starting a drag.
      if (mouse->button() != Qt::LeftButton) return true;
      // The drag begins at pointer down, before any movement.
      dragStart_ = mouse->position();
      state_.dragChanged(point(*dragStart_), point(*dragStart_), rect, review_.editorReview());
      refreshStroke();
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragStart_) return true;
      state_.dragChanged(point(*dragStart_), point(static_cast<QMouseEvent*>(event)->position()), rect,
                         review_.editorReview());
      refreshStroke();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      // Releasing another button in mid-drag leaves the stroke going; only the left button ends
      // it.
      if (!dragStart_ || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return true;
      dragStart_.reset();
      state_.dragEnded(review_.editorReview());
      refreshStroke();
      return true;
    }
    default: return QWidget::eventFilter(watched, event);
  }
}

void SessionReviewDrawingEditorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
}

// A hidden editor may not get the release that would end its drag, so the drag is given up here.
void SessionReviewDrawingEditorView::hideEvent(QHideEvent* event) {
  state_.resetStroke();
  dragStart_.reset();
  refreshStroke();
  QWidget::hideEvent(event);
}

void SessionReviewDrawingEditorView::rebuildToolbar() {
  if (toolbar_) {
    // A toolbar may go from inside its own button's click.
    toolbar_->hide();
    // Deletion waits for the event loop, which is why the old bar is hidden first: otherwise both
    // bars could show for a moment.
    toolbar_->deleteLater();
  }
  // The toolbar keeps no choice itself, so each choice is written to state_ and then applied back;
  // without the refresh the bar would go on showing the old one.
  SessionReviewDrawingEditorToolbar::Actions actions{
      .chooseTool =
          [this](std::string tool) {
            state_.setTool(std::move(tool));
            refreshToolbar();
          },
      .chooseColor =
          [this](std::string color) {
            state_.setColor(std::move(color));
            refreshToolbar();
          },
      .chooseWidth =
          [this](SessionReviewStrokeWidth width) {
            state_.setWidth(width);
            refreshToolbar();
          },
      .undo = [this] { SessionReviewIntents::call(intents_.undoDrawing); },
      .clear = [this] { SessionReviewIntents::call(intents_.clearDrawings); },
      .finish = [this] { finishDrawing(); },
  };
  if (touch_) {
    toolbar_ = new SessionReviewTouchDrawingToolbar(std::move(actions), this);
  } else {
    toolbar_ = new SessionReviewSquareDrawingToolbar(std::move(actions), this);
  }
  toolbar_->installEventFilter(this);
  refreshToolbar();
  // A child made after its parent is already visible stays hidden until it is shown explicitly.
  toolbar_->show();
  layoutChildren();
}

// Applying choices can show or hide controls and so change the width the bar wants, hence the
// layout at the end. toolbar_ must already exist.
void SessionReviewDrawingEditorView::refreshToolbar() {
  toolbar_->apply({.tool = state_.tool(),
                   .color = state_.color(),
                   .width = state_.width(),
                   .isCommandPending = review_.isCommandPending,
                   .canControlPresentation = review_.canControlPresentation});
  layoutChildren();
}

// Drawn only while it belongs to the frame held now, by the overlay's own
// renderer as a committed stroke would be.
void SessionReviewDrawingEditorView::refreshStroke() {
  const auto stroke = state_.currentStroke();
  const bool shows = !navigableStill_ && stroke && review_.heldFrameId && *review_.heldFrameId == stroke->frameId;
  if (shows) {
    // The stroke goes in as the only completed one, so it is drawn at full opacity and a pointer
    // or laser does not fade. With no transient strokes the overlay's timer stays off too.
    stroke_->apply(std::make_shared<const std::vector<conference::SessionReviewStroke>>(1, *stroke), noStrokes(),
                   aspectRatio_);
  }
  stroke_->setVisible(shows);
}

void SessionReviewDrawingEditorView::layoutChildren() {
  capture_->setGeometry(rect());
  stroke_->setGeometry(rect());
  if (!toolbar_) return;
  const int side = touch_ ? kToolbarPadding : 0;
  // In the touch style a 400-wide editor leaves 400 - 24 = 376; a bar that wants 500 gets 376 and
  // starts at x = 12. The square bar could take all 400. Below 24 the touch width stops at 0
  // instead of going negative.
  const int available = std::max(0, width() - 2 * side);
  const QSize wanted = toolbar_->sizeHint();
  const int barWidth = std::min(wanted.width(), available);
  // heightForWidth gives -1 when the height does not depend on the width; the size hint's height
  // is used then.
  const int barHeight =
      touch_ ? toolbar_->heightForWidth(barWidth) > 0 ? toolbar_->heightForWidth(barWidth) : wanted.height()
             : wanted.height();
  toolbar_->setGeometry((width() - barWidth) / 2, height() - kToolbarPadding - barHeight, barWidth, barHeight);
  // The capture layer covers the whole editor, so the toolbar must stay above it to receive its
  // own clicks.
  toolbar_->raise();
}

}  // namespace qel::app
