/*
 * Keeps the widgets layered over the picture in step with the player's state. Each apply() stores
 * the state, lets one step per layer make, update or drop its widget, and ends in layout(), which
 * places and stacks whatever is present. A null pointer means the layer is absent, and layout()
 * relies on that. Layout also runs between states, on a stage resize, a header change and each
 * tick of an entry animation, so it works from members alone. Drawing choices are shared through
 * bindings into content_, while other actions go out through the intents.
 */
#include "app/widgets/player_stage_overlays.hpp"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "app/widgets/conference/chat_view.hpp"
#include "app/widgets/conference/drawing_canvas_view.hpp"
#include "app/widgets/conference/drawing_toolbar.hpp"
#include "app/widgets/conference/session_review_drawing_editor_view.hpp"
#include "app/widgets/conference/session_review_status_bar_view.hpp"
#include "app/window/player_content_rules.hpp"
#include "app/window/stage_overlays.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/status_dot.hpp"
#include "ui/ui.hpp"
#include "ui/video/room_video_view.hpp"

namespace qel::app {

namespace {

// The screen share: caption bar over the fitted picture on black, clipped
// to its rectangle, with a 1-pixel border inside its edge.
class ScreenShareLayer final : public QWidget {
 public:
  explicit ScreenShareLayer(QWidget* parent) : QWidget(parent) {
    setObjectName("player.screen-share");
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
  }

 protected:
  // Left empty because the automatic background fill has already painted the black.
  void paintEvent(QPaintEvent*) override {}
};

// A separate child because a widget's own painting lies beneath its children: drawn by the share
// layer itself, the line would be covered by the video. Clicks pass through it.
class ShareBorder final : public QWidget {
 public:
  explicit ShareBorder(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, static_cast<float>(kScreenShareBorderOpacity)), 1));
    // The pen is centred on its path, so the half-pixel inset keeps the line on whole pixels: at a
    // width of 100 the path runs from 0.5 to 99.5 and covers the first and the last column.
    painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
  }
};

// A layer may go from inside its own button's click: it is hidden now and
// deleted once the event loop is back.
template <class W>
void discard(W*& widget) {
  // Null does nothing, so the apply steps can call this for every state in which their layer is
  // absent.
  if (!widget) return;
  widget->hide();
  widget->deleteLater();
  // Cleared through the reference at once: a state that arrives before the deletion makes a new
  // widget instead of updating the one on its way out.
  widget = nullptr;
}

}  // namespace

// The stage is also the QObject parent, so the overlays are deleted with it at the latest. An
// empty clock function is replaced by the system's continuous clock, so now_ can be called
// unchecked.
PlayerStageOverlays::PlayerStageOverlays(QWidget& stage, const PlayerContentIntents& intents,
                                         PlayerContentState& content, ui::QELNativeWindowState& windowState, Now now)
    : QObject(&stage),
      stage_(stage),
      intents_(intents),
      content_(content),
      windowState_(windowState),
      now_(now ? std::move(now) : Now([] { return platform::ContinuousClock::now(); })) {
  // Resizes are seen through the filter, as the stage does not call layout() itself.
  stage_.installEventFilter(this);
  // The overlays at the top move below the header while it shows.
  headerShown_ = windowState_.headerVisiblePublished().subscribe([this](const bool&) { layout(); });
}

PlayerStageOverlays::~PlayerStageOverlays() = default;

void PlayerStageOverlays::apply(const PlayerUiState& state) {
  // Kept because the widgets' callbacks run long after this call and read the chat timecode, the
  // user id and the frame notes setting from here.
  state_ = state;
  applyDrawing(state);
  applyScreenShare(state);
  applyChat(state);
  applyReviewEditor(state);
  applyStatusBar(state);
  // Must come last: new widgets have no place until now. The raises in layout() settle the
  // stacking, so the order of the steps above does not.
  layout();
}

void PlayerStageOverlays::applyScreenShare(const PlayerUiState& state) {
  const auto caption = app::screenShareCaption(state);
  if (!caption) {
    discard(share_);
    // These three are children of the share layer and are deleted with it, so their pointers have
    // to go at the same time.
    shareBorder_ = nullptr;
    shareCaption_ = nullptr;
    shareVideo_ = nullptr;
    return;
  }
  if (!share_) {
    share_ = new ScreenShareLayer(&stage_);
    auto* column = new QVBoxLayout(share_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget;
    bar->setObjectName("player.screen-share.caption");
    bar->setAutoFillBackground(true);
    QPalette dim = bar->palette();
    dim.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, static_cast<float>(kScreenShareCaptionBackgroundOpacity)));
    dim.setColor(QPalette::WindowText, Qt::white);
    bar->setPalette(dim);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(kScreenShareCaptionPaddingX, kScreenShareCaptionPaddingY, kScreenShareCaptionPaddingX,
                            kScreenShareCaptionPaddingY);
    row->setSpacing(kScreenShareCaptionSpacing);
    row->addWidget(new ui::StatusDot(true, ui::QELColors::statusLive(), kScreenShareDotSize), 0, Qt::AlignVCenter);
    shareCaption_ = new QLabel;
    shareCaption_->setTextFormat(Qt::PlainText);
    shareCaption_->setFont(
        ui::toQFont(ui::monospacedFont(static_cast<int>(kScreenShareCaptionPointSize), ui::FontWeight::medium)));
    // Ignoring the text's own width lets the label shrink, so a long name cannot widen the bar;
    // layout() then cuts the text to the width left.
    shareCaption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    shareCaption_->setMinimumWidth(0);
    row->addWidget(shareCaption_, 1);
    column->addWidget(bar);
    shareVideo_ = new ui::RoomVideoView;
    shareVideo_->setObjectName("player.screen-share.video");
    shareVideo_->setLayoutMode(ui::RoomVideoLayout::fit);
    column->addWidget(shareVideo_, 1);
    // Not added to the column, which would give it a strip of its own; layout() stretches it over
    // the whole layer instead.
    shareBorder_ = new ShareBorder(share_);
    share_->show();
  }
  // Names come from other people: plain text, cut to the bar (in layout()).
  shareCaptionText_ = QString::fromStdString(*caption);
  shareCaption_->setToolTip(shareCaptionText_);
  // Relies on a caption being given only while activeScreenShare is set. The track is handed over
  // only when it differs, so repeated states leave the video alone.
  if (shareVideo_->track() != state.activeScreenShare->track) shareVideo_->setTrack(state.activeScreenShare->track);
}

void PlayerStageOverlays::applyChat(const PlayerUiState& state) {
  if (!showsChatLayer(state, content_.showSettings)) {
    discard(chat_);
    return;
  }
  if (!chat_) {
    chat_ = new ChatView(
        intents_.chat, state.localUserId, state.localUserName, [this] { return chatTimecode(state_, now_()); }, false,
        handedFocus_, nullptr,
        [this] {
          // Only asks for the change: the panel itself stays until an apply() finds that the chat
          // should not show.
          PlayerContentIntents::call(intents_.setShowChat, false);
          closeWithMotion("chat panel");
        },
        &stage_);
    chat_->setFixedSize(kChatWidth, kChatHeight);
    chat_->show();
    enter(*chat_, "chat panel entry", chatEntry_);
  }
  chat_->apply(state.chat);
  // A request made while the chat was closed (the C key opens it and asks
  // at once) reaches the new panel as a change.
  chat_->setFocusRequest(content_.commentFocus);
  // Outlives the panel: if request 3 was the last handed over, a chat reopened without a new one
  // starts from 3 and is given 3, which is no change.
  handedFocus_ = content_.commentFocus;
}

void PlayerStageOverlays::applyStatusBar(const PlayerUiState& state) {
  if (!showsReviewStatusBar(state, content_.showSettings)) {
    discard(statusBar_);
    return;
  }
  if (!statusBar_) {
    statusBar_ = new SessionReviewStatusBarView(
        intents_.review,
        {[this] { return state_.showFrameNotes; },
         [this](bool shown) { PlayerContentIntents::call(intents_.setShowFrameNotes, shown); }},
        &stage_);
    statusBar_->show();
    enter(*statusBar_, "review status bar entry", statusBarEntry_);
  }
  statusBar_->apply(state.review);
}

// The editor exists only while all three conditions hold: an editorial room, drawing turned on and
// a shared frame this user may draw on. The aspect ratio is passed again with each state, since
// the picture may change under an open editor.
void PlayerStageOverlays::applyReviewEditor(const PlayerUiState& state) {
  const auto& review = state.review;
  if (!isEditorialRoom(state) || !review.isDrawingEnabled || !review.canDrawOnSharedFrame) {
    // Going away gives the stroke in progress up.
    discard(reviewEditor_);
    return;
  }
  const double aspect = stageAspectRatio(state);
  if (!reviewEditor_) {
    reviewEditor_ = new SessionReviewDrawingEditorView(intents_.review, aspect, false, &stage_);
    reviewEditor_->show();
  }
  reviewEditor_->apply(review, aspect);
}

void PlayerStageOverlays::applyDrawing(const PlayerUiState& state) {
  const DrawingOverlayModel model = drawingOverlay(state, content_.showDrawing);
  if (!model.present) {
    discard(canvas_);
  } else if (!canvas_) {
    // Canvas and toolbar bind to the same colour, width and tool in content_, so a choice made in
    // one is what the other reads.
    canvas_ = new DrawingCanvasView(
        intents_.drawing, state.localUserId, ui::Binding<conference::StrokeColor>::to(content_.drawingColor),
        ui::Binding<float>::to(content_.drawingWidth), ui::Binding<conference::DrawingTool>::to(content_.drawingTool),
        ui::Binding<ui::PlaneRect>::to(content_.toolbarFrame), state.videoAspectRatio, model.editable, &stage_);
    canvas_->show();
  } else {
    canvas_->setEditable(model.editable);
    canvas_->setVideoAspectRatio(state.videoAspectRatio);
  }
  if (canvas_) canvas_->apply(state.drawing);

  // The toolbar's last frame stays in toolbarFrame after it goes.
  if (!model.showsToolbar) {
    discard(toolbar_);
    return;
  }
  if (!toolbar_) {
    toolbar_ = new DrawingToolbar(
        ui::Binding<conference::StrokeColor>::to(content_.drawingColor), ui::Binding<float>::to(content_.drawingWidth),
        ui::Binding<conference::DrawingTool>::to(content_.drawingTool), model.canClear,
        [this] { PlayerContentIntents::call(intents_.clearDrawing); },
        [this] { PlayerContentIntents::call(intents_.undoDrawing, state_.localUserId); },
        [this] {
          // Written before the signal, so a listener that applies the state again gets the new
          // value into drawingOverlay(). The toolbar may then be dropped within its own click,
          // which is why discard() defers the deletion.
          content_.showDrawing = false;
          closeWithMotion("drawing toolbar");
          Q_EMIT viewStateChanged();
        },
        &stage_);
    connect(toolbar_, &DrawingToolbar::frameChanged, this, [this] { storeToolbarFrame(); });
    connect(toolbar_, &DrawingToolbar::selectionChanged, this, [this] {
      if (canvas_) canvas_->toolChanged();
    });
    toolbar_->show();
  }
  toolbar_->setCanClear(model.canClear);
}

// Each raise puts a widget above all its siblings, so the order of these blocks is the stacking
// order, the status bar ending on top.
void PlayerStageOverlays::layout() {
  const QRect all = stage_.rect();
  if (canvas_) {
    canvas_->setGeometry(all);
    canvas_->raise();
  }
  if (reviewEditor_) {
    reviewEditor_->setGeometry(all);
    reviewEditor_->raise();
  }
  if (toolbar_) {
    const QSize size = toolbar_->sizeHint();
    toolbar_->setGeometry(all.width() - size.width(),
                          topOverlayPadding(kDrawingToolbarTopPadding, windowState_.headerVisible()), size.width(),
                          size.height());
    toolbar_->raise();
  }
  if (share_) {
    share_->setGeometry(all.adjusted(kScreenSharePadding, kScreenSharePadding, -kScreenSharePadding,
                                     -(kScreenSharePadding + kScreenShareExtraBottom)));
    shareBorder_->setGeometry(share_->rect());
    shareBorder_->raise();
    // Settles the column now, because the caption's current width is needed next to cut the text.
    share_->layout()->activate();
    shareCaption_->setText(
        shareCaption_->fontMetrics().elidedText(shareCaptionText_, Qt::ElideRight, shareCaption_->width()));
    share_->raise();
  }
  if (chat_) {
    // Centred beside the trailing edge, never into the bottom padding; a
    // filling window lifts it the whole height of the session bar that
    // overlays the picture there.
    const int lift = static_cast<int>(chatBottomPadding(windowState_.fillsScreen())) - kChatPadding;
    const int centred = (all.height() - kChatHeight) / 2;
    const int lowest = all.height() - kChatPadding - kChatHeight;
    // For a panel 400 high with padding 20, a stage of 1000 gives centred 300 and lowest 580, so
    // top is 300; a stage of 430 gives 15 and 10, so 10. A lift of 50 would make that -40, held at
    // 0.
    const int top = std::max(0, std::min(centred, lowest) - lift);
    // Coming in from the trailing edge.
    const int away = static_cast<int>((1 - chatEntry_) * (kChatPadding + kChatWidth));
    // At entry 0 the left edge lies exactly on the stage's right edge, out of sight; at 1 the
    // offset is gone.
    chat_->move(all.width() - kChatPadding - kChatWidth + away, top);
    chat_->raise();
  }
  if (statusBar_) {
    const int width = std::max(0, all.width() - 2 * kReviewStatusBarSidePadding);
    const int height = statusBar_->sizeHint().height();
    const int top = topOverlayPadding(kReviewStatusBarTopPadding, windowState_.headerVisible());
    // Coming in from the top edge.
    const int away = static_cast<int>((1 - statusBarEntry_) * (top + height));
    // With top 60 and height 40, entry 0 gives y -40, just above the stage, 0.5 gives 10 and 1
    // gives 60.
    statusBar_->setGeometry(kReviewStatusBarSidePadding, top - away, width, height);
    statusBar_->raise();
  }
}

// Stores the frame in stage coordinates, where the canvas reads it through its binding. An absent
// or hidden toolbar leaves the last frame untouched.
void PlayerStageOverlays::storeToolbarFrame() {
  if (!toolbar_ || !toolbar_->isVisible()) return;
  const QRect frame = toolbar_->geometry();
  content_.toolbarFrame = {static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                           static_cast<double>(frame.width()), static_cast<double>(frame.height())};
}

void PlayerStageOverlays::closeWithMotion(const char* name) {
  // Not the session chrome's: the stage's overlays animate even where the
  // layout turned motion off for its chrome.
  ui::motion().animate({name, kOverlayCloseSeconds, ui::MotionCurve::easeOut, 1, 0}, nullptr);
}

// `progress` is held by reference and written after this returns, so it has to be a member, not a
// local.
void PlayerStageOverlays::enter(QWidget& widget, const char* name, double& progress) {
  auto* fade = new QGraphicsOpacityEffect(&widget);
  widget.setGraphicsEffect(fade);
  // Reset before the first tick, so the layout() that ends apply() already places the widget
  // outside the edge rather than flashing it in place.
  progress = 0;
  QPointer<QWidget> guard(&widget);
  ui::motion().animate({name, kOverlayCloseSeconds, ui::MotionCurve::easeOut, 0, 1},
                       [this, guard, fade, &progress](double value) {
                         // The widget may have gone before its entry ended.
                         if (!guard) return;
                         progress = value;
                         fade->setOpacity(value);
                         // The widget owns the effect and deletes it here, hence only after the
                         // last opacity is set. Without it the widget paints directly again.
                         if (value >= 1) guard->setGraphicsEffect(nullptr);
                         layout();
                       });
}

// Passes the event on, so the stage still handles its own resize; its rectangle is already the new
// one here.
bool PlayerStageOverlays::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &stage_ && event->type() == QEvent::Resize) layout();
  return QObject::eventFilter(watched, event);
}

}  // namespace qel::app
