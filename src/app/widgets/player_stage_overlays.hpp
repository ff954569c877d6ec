// The stage's editorial overlays, placed over the picture as PlayerStage's
// children (bottom to top): the live drawing layer (the canvas over the
// whole stage, its toolbar at the top trailing corner while editable), the
// screen-share layer, the chat panel and the session review status bar.
// Which are present is stage_overlays.hpp's; the widgets are made when they
// appear and removed when they go.
//
// Each layer sits at its own rectangle rather than in a stage-sized
// container, so the picture beneath keeps every click outside them.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <functional>

#include "app/widgets/player_content_view.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/subscription.hpp"

class QLabel;

namespace qel::ui {
class QELNativeWindowState;
class RoomVideoView;
}  // namespace qel::ui

namespace qel::app {

class ChatView;
class DrawingCanvasView;
class DrawingToolbar;
class SessionReviewDrawingEditorView;
class SessionReviewStatusBarView;

class PlayerStageOverlays final : public QObject {
  Q_OBJECT

 public:
  using Now = std::function<platform::ContinuousClock::time_point()>;

  // Everything given must outlive the overlays.
  PlayerStageOverlays(QWidget& stage, const PlayerContentIntents& intents, PlayerContentState& content,
                      ui::QELNativeWindowState& windowState, Now now);
  ~PlayerStageOverlays() override;

  void apply(const PlayerUiState& state);

  // None while absent.
  QWidget* screenShare() const { return share_; }
  QLabel* screenShareCaption() const { return shareCaption_; }
  ui::RoomVideoView* screenShareVideo() const { return shareVideo_; }
  ChatView* chat() const { return chat_; }
  SessionReviewStatusBarView* reviewStatusBar() const { return statusBar_; }
  // Over the stage while drawing on the held frame; under the status bar,
  // whose "Done drawing" stays at hand.
  SessionReviewDrawingEditorView* reviewDrawingEditor() const { return reviewEditor_; }
  DrawingCanvasView* drawingCanvas() const { return canvas_; }
  DrawingToolbar* drawingToolbar() const { return toolbar_; }

 Q_SIGNALS:
  // The window's own state changed (drawing dismissed).
  void viewStateChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyScreenShare(const PlayerUiState& state);
  void applyChat(const PlayerUiState& state);
  void applyStatusBar(const PlayerUiState& state);
  void applyReviewEditor(const PlayerUiState& state);
  void applyDrawing(const PlayerUiState& state);
  void layout();
  void storeToolbarFrame();
  void closeWithMotion(const char* name);
  // Moves `widget` in from an edge with a fade; `progress` (0 to 1) is what
  // layout() reads.
  void enter(QWidget& widget, const char* name, double& progress);

  QWidget& stage_;
  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  ui::QELNativeWindowState& windowState_;
  Now now_;
  PlayerUiState state_;

  QWidget* share_ = nullptr;
  QWidget* shareBorder_ = nullptr;
  QLabel* shareCaption_ = nullptr;
  QString shareCaptionText_;
  ui::RoomVideoView* shareVideo_ = nullptr;
  ChatView* chat_ = nullptr;
  SessionReviewStatusBarView* statusBar_ = nullptr;
  SessionReviewDrawingEditorView* reviewEditor_ = nullptr;
  DrawingCanvasView* canvas_ = nullptr;
  DrawingToolbar* toolbar_ = nullptr;
  // How far the chat and the status bar have come in (1: in place).
  double chatEntry_ = 1;
  // The last focus request the chat was given.
  int handedFocus_ = 0;
  double statusBarEntry_ = 1;
  // Last: let go before the rest, so no layout runs on a half-gone object.
  platform::Subscription headerShown_;
};

}  // namespace qel::app
