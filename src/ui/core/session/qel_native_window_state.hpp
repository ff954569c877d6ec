// The session window's behaviour on the picture's behalf. Once the reader
// hands it the hosting window, the state keeps the content size locked to
// the video aspect plus the side width and bottom height (in its own
// resizes, in a user's resize and after any size or screen change), bounds
// it between a minimum and the largest size the screen's visible frame
// holds, offers an expanded mode (the largest aspect-correct window centred
// on the visible frame) apart from native full screen, which it tracks,
// shows the window buttons only while the pointer is over the window and the
// header is visible, and gives the window back as it found it on detach.
//
// Frames are written only when they differ and never animated. While the
// window is in or near native full screen no size, limit or frame is set and
// no resize proposal is altered.
//
// Threads: the GUI thread only; no locks. Re-entry from the window's own
// events while the state writes a frame is blocked by applyingFrame_.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/published.hpp"
#include "ui/core/session/native_video_window_geometry.hpp"
#include "ui/core/session/session_window_port.hpp"
#include "ui/core/ui_timers.hpp"

namespace qel::ui {

class NativeVideoWindowDelegate;

class QELNativeWindowState {
 public:
  // `timers` carries the deferred reset of the published flags (one turn).
  explicit QELNativeWindowState(UiTimers& timers);
  ~QELNativeWindowState();
  QELNativeWindowState(const QELNativeWindowState&) = delete;
  QELNativeWindowState& operator=(const QELNativeWindowState&) = delete;

  // Adopts a window (none lets the current one go), or takes a new
  // geometry for the current one. The state holds the window weakly.
  void attach(const std::shared_ptr<SessionWindowPort>& window, NativeVideoWindowGeometry geometry);
  // Lets the window go, restoring what adoption changed; with restoreLater
  // the reset of the published flags waits one turn and is dropped if a
  // window is attached again by then.
  void detach(bool restoreLater);

  void toggleExpanded();
  void toggleNativeFullScreen();
  void setHeaderVisible(bool visible);
  bool isHostWindow(const SessionWindowPort* window) const;
  bool fillsScreen() const { return isExpanded() || isNativeFullScreen(); }

  bool isExpanded() const { return isExpanded_.value(); }
  bool isNativeFullScreen() const { return isNativeFullScreen_.value(); }
  double windowButtonsMaxX() const { return windowButtonsMaxX_.value(); }
  platform::Published<bool>& isExpandedPublished() { return isExpanded_; }
  platform::Published<bool>& isNativeFullScreenPublished() { return isNativeFullScreen_; }
  platform::Published<double>& windowButtonsMaxXPublished() { return windowButtonsMaxX_; }
  // Told when the managed window (and no other) is about to close.
  platform::Subscription subscribeWillClose(std::function<void()> observer);

  bool headerVisible() const { return headerVisible_.value(); }
  platform::Published<bool>& headerVisiblePublished() { return headerVisible_; }
  const NativeVideoWindowGeometry& geometry() const { return geometry_; }
  std::shared_ptr<SessionWindowPort> window() const { return window_.lock(); }
  std::optional<NativeVideoWindowGeometry::ResizeAxis> liveResizeAxis() const { return liveResizeAxis_; }

  // For holders that must not keep the state alive: empty once it is gone.
  std::weak_ptr<QELNativeWindowState*> weakSelf() const { return self_; }

  // The frame size a resize proposal of `proposedFrame` is answered with.
  WindowSize constrainedResizeSize(SessionWindowPort& window, WindowSize proposedFrame);

 private:
  friend class NativeVideoWindowDelegate;

  void adopt(const std::shared_ptr<SessionWindowPort>& window);
  void handleWindowEvent(SessionWindowEvent event);
  void beginLiveResize();
  void refit();
  void fullScreenFailed();
  void applyVideoWidth(std::optional<double> videoWidth, std::optional<WindowRect> anchor);
  void expandToScreen();
  void setContentSize(WindowSize size, WindowRect anchor, bool centred);
  void resetPresentationFlags();
  bool nearFullScreen(const SessionWindowPort& window) const;
  WindowSize availableContentSize(const SessionWindowPort& window) const;
  WindowSize currentContentSize(const SessionWindowPort& window) const;
  void restoreLimits(SessionWindowPort& window);

  void installTrafficLightTracking(SessionWindowPort& window);
  void centreTrafficLights(SessionWindowPort& window);
  void updateTrafficLights();
  void removeTrafficLightTracking();

  UiTimers& timers_;
  platform::Published<bool> isExpanded_{false};
  platform::Published<bool> isNativeFullScreen_{false};
  platform::Published<double> windowButtonsMaxX_{0};
  platform::Published<bool> headerVisible_{true};
  std::weak_ptr<SessionWindowPort> window_;
  NativeVideoWindowGeometry geometry_;
  std::unique_ptr<NativeVideoWindowDelegate> delegateProxy_;
  std::vector<platform::Subscription> observations_;
  std::optional<std::uint32_t> originalBehavior_;
  std::optional<WindowSize> originalMinimum_;
  std::optional<WindowSize> originalMaximum_;
  bool tracking_ = false;
  std::vector<std::pair<WindowButton, bool>> originalTrafficLights_;
  std::optional<WindowRect> restoreFrame_;
  std::optional<double> restoreVideoWidth_;
  std::optional<WindowSize> liveResizeStartSize_;
  std::optional<NativeVideoWindowGeometry::ResizeAxis> liveResizeAxis_;
  bool applyingFrame_ = false;
  bool nativeFullScreenTransition_ = false;
  std::shared_ptr<platform::detail::ObserverList<>> willClose_;
  std::optional<platform::Subscription> willCloseSource_;
  // Deferred work holds this weakly: once the state is gone it does nothing.
  std::shared_ptr<QELNativeWindowState*> self_;
};

}  // namespace qel::ui
