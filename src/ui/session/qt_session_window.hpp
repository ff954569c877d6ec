// The session window port over a top-level QWidget on X11.
//
// How the window services map:
//   - The window is frameless (Qt::FramelessWindowHint); our own close,
//     minimise and zoom buttons (12-pixel circles 8 apart, from 12 in) sit
//     centred 24 pixels below the top, in the 48-pixel header band. Zoom asks
//     the delegate (the session state expands instead); the window's own
//     zoom (maximise) runs only when the delegate agrees.
//   - Live resize: X11 says nothing when a user's resize starts or ends, so
//     a size change this port did not ask for opens one, and 200 ms without
//     another ends it (UiTimers). A size the window manager answers one of
//     our own requests with (its configure notification while the request
//     is outstanding) is ours, not the user's: asked again for a size it has
//     changed twice in a row, the port keeps the manager's answer instead of
//     asking without end. During the drag the aspect is held through the ICCCM size
//     hints (WM_NORMAL_HINTS: minimum and maximum aspect, base size = side
//     width and bottom height, the content limits), written on Qt's own xcb
//     connection after every change of the limits and again after Qt
//     rewrites the property. The aspect is a range a little wider than a
//     pixel of the smallest video either way: a manager holding an exact
//     ratio trims every size that pixels can only round to it (a 16:9 video
//     1820 wide is 1023.75 high), our own included. The drag ends with the
//     delegate's answer to its last size (the per-drag axis rule), then the
//     state refits. The edges resize through QWindow::startSystemResize, by
//     hand where the manager refuses.
//   - Full screen: showFullScreen / showNormal; will-enter and will-exit when
//     asked, did-enter and did-exit from the window-state change; no change
//     within 2 s (no window manager) is a failed transition.
//   - Collection behaviour is only kept: X11 cannot refuse tiling.
//   - Screens: QScreen::availableGeometry, QWindow::screenChanged and the
//     application's screen signals.
//
// Screen-space rectangles are flipped to the port's y-up convention against
// the bottom of the virtual desktop.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/core/session/session_window_port.hpp"
#include "ui/core/ui_timers.hpp"
#include "ui/session/native_window_drag_area.hpp"

class QAbstractButton;

namespace qel::ui {

class QtSessionWindow final : public QObject, public QAbstractNativeEventFilter, public SessionWindowPort {
 public:
  static constexpr int buttonDiameter = 12;
  static constexpr int buttonSpacing = 8;
  static constexpr int buttonInset = 12;
  static constexpr platform::Duration liveResizeQuiet = std::chrono::milliseconds(200);
  static constexpr platform::Duration fullScreenTimeout = std::chrono::seconds(2);
  // How long a request waits for the window manager's answer: a manager may
  // fold racing requests into one answer, which leaves the others unanswered.
  static constexpr platform::Duration managerAnswerWait = std::chrono::seconds(1);

  // The port of `topLevel`'s window, made (and the window made frameless)
  // on first use and owned by the window. None for no widget.
  static std::shared_ptr<QtSessionWindow> forWidget(QWidget* topLevel);

  QtSessionWindow(QWidget& window, UiTimers& timers);
  ~QtSessionWindow() override;

  QWidget* widget() const { return window_; }
  QAbstractButton* button(WindowButton which) const;

  WindowRect frame() const override;
  WindowRect contentRectForFrame(WindowRect frame) const override { return frame; }
  WindowRect frameRectForContent(WindowRect content) const override { return content; }
  void setFrame(WindowRect frame) override;
  std::optional<WindowRect> screenVisibleFrame() const override;
  std::optional<WindowRect> primaryScreenVisibleFrame() const override;
  WindowSize contentMinSize() const override;
  WindowSize contentMaxSize() const override;
  void setContentMinSize(WindowSize size) override;
  void setContentMaxSize(WindowSize size) override;
  void setResizeAspect(double aspect, WindowSize base) override;
  std::uint32_t collectionBehavior() const override { return behavior_; }
  void setCollectionBehavior(std::uint32_t behavior) override { behavior_ = behavior; }
  bool isFullScreenStyle() const override;
  void toggleFullScreen() override;
  bool inLiveResize() const override { return inLiveResize_; }
  bool isVisible() const override;
  bool pointerOverWindow() const override;
  bool hasButton(WindowButton which) const override { return button(which) != nullptr; }
  bool buttonHidden(WindowButton which) const override;
  void setButtonHidden(WindowButton which, bool hidden) override;
  WindowRect buttonFrame(WindowButton which) const override;
  void setButtonOrigin(WindowButton which, double x, double y) override;
  bool canTrackPointer() const override { return window_ != nullptr; }
  void setPointerTracking(bool on) override { tracking_ = on; }
  double windowButtonsMaxX() const override;

  // A control placed after the zoom button (the application menu): it moves,
  // shows and hides with that button, and its right edge ends the row.
  // None removes it (the caller keeps ownership).
  void setTrailingAccessory(QWidget* accessory);

  // Writes WM_NORMAL_HINTS from the current limits and aspect (X11 only).
  void writeSizeHints();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void makeGrips();
  void raiseChrome();
  void makeButtons();
  void pressed(WindowButton which);
  void resized(QSize size);
  void endLiveResize();
  void fullScreenChanged();
  void fullScreenTimedOut();
  void finishFullScreenChange(bool full);
  void armFullScreenTimer();
  void watchScreens();
  void expectSize(QSize size);
  void requestSize(QSize size);
  void managerAnswered(QSize size);
  double flipBase() const;
  QSize screenSize() const;
  WindowRect fromQt(QRect rect) const;

  QPointer<QWidget> window_;
  UiTimers& timers_;
  void placeAccessory();

  std::array<QPointer<QAbstractButton>, 3> buttons_;
  QPointer<QWidget> accessory_;
  // The native window whose screen changes are followed (Qt makes it at the
  // first show and may make a new one later).
  QPointer<QWindow> followedHandle_;
  std::vector<QPointer<QWidget>> grips_;
  bool raising_ = false;
  std::uint32_t behavior_ = 0;
  bool tracking_ = false;
  bool inLiveResize_ = false;
  std::optional<UiTimerId> liveResizeTimer_;
  // Sizes this port asked for and whose resize events are still to come.
  std::deque<QSize> expectedSizes_;
  // A size asked of the window manager, and the window's size then.
  struct SizeRequest {
    QSize asked;
    QSize before;
    platform::ContinuousClock::time_point at;
  };
  // Requests whose configure notifications are still to come, oldest first.
  std::deque<SizeRequest> requestedSizes_;
  // The manager's answer to the last requests when it differed, and how
  // many times in a row it gave it.
  struct SizeAdjustment {
    QSize asked;
    QSize got;
    int times = 0;
  };
  std::optional<SizeAdjustment> adjustment_;
  // The size of the window's last configure notification.
  std::optional<QSize> lastConfiguredSize_;
  // A full-screen change asked for: true entering, false leaving.
  std::optional<bool> fullScreenRequest_;
  std::optional<UiTimerId> fullScreenTimer_;
  // Left full screen; the window's old size is still to come.
  bool awaitingNormalSize_ = false;
  double aspect_ = 0;
  WindowSize base_;
  std::shared_ptr<QtSessionWindow*> self_;
};

// The drag area's target for the session window: the window manager moves
// the window; a zoom (a double click) toggles the state's expanded mode.
class SessionWindowDragTarget final : public WindowDragTarget {
 public:
  explicit SessionWindowDragTarget(QELNativeWindowState& state) : state_(state) {}
  bool move(QWidget& area) override { return own_.move(area); }
  void zoom() override { state_.toggleExpanded(); }

 private:
  QELNativeWindowState& state_;
  OwnWindowDragTarget own_;
};

}  // namespace qel::ui
