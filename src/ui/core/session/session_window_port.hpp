// The session window as its state sees it: frame and content rectangles,
// the visible frame of its screen, content size limits, full screen, live
// resize, zoom and window-button services, and the events a window sends.
// QtSessionWindow (src/ui/session) is the real one over a top-level widget;
// FakeSessionWindow is a scriptable one for tests.
//
// Rectangles are in screen space with the origin at the bottom-left and y
// upwards (the state's rules are written that way); window coordinates have
// their origin at the bottom-left of the frame. A Qt port flips at its edge.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/runtime/observer_list.hpp"
#include "platform/runtime/subscription.hpp"
#include "ui/core/session/native_video_window_geometry.hpp"

namespace qel::ui {

class SessionWindowPort;

enum class SessionWindowEvent : std::uint8_t {
  didResize,
  didChangeScreen,
  screenParametersChanged,  // any screen of the application
  becameActive,
  willStartLiveResize,
  didEndLiveResize,
  willEnterFullScreen,
  didEnterFullScreen,
  willExitFullScreen,
  didExitFullScreen,
  willClose,
};

enum class WindowButton : std::uint8_t { close, minimise, zoom };

// How the window takes part in full screen and tiling; bits of a mask.
namespace window_collection {
inline constexpr std::uint32_t fullScreenPrimary = 1u << 0;
inline constexpr std::uint32_t fullScreenAuxiliary = 1u << 1;
inline constexpr std::uint32_t fullScreenNone = 1u << 2;
inline constexpr std::uint32_t fullScreenAllowsTiling = 1u << 3;
inline constexpr std::uint32_t fullScreenDisallowsTiling = 1u << 4;
}  // namespace window_collection

// Receives what a window asks of its owner. One is installed at a time; the
// session state installs its own and passes on what it does not handle to
// the one it found.
class SessionWindowDelegate {
 public:
  virtual ~SessionWindowDelegate() = default;
  // A resize proposes a frame size; the answer is the frame size to take.
  virtual WindowSize willResize(SessionWindowPort&, WindowSize proposedFrame) { return proposedFrame; }
  // False refuses the window's own zoom.
  virtual bool shouldZoom(SessionWindowPort&) { return true; }
  virtual void didFailToEnterFullScreen(SessionWindowPort&) {}
  virtual void didFailToExitFullScreen(SessionWindowPort&) {}
  // The pointer entered or left the window (while tracking is on).
  virtual void pointerEnteredOrExited(SessionWindowPort&) {}
  // Every other event of the window.
  virtual void windowEvent(SessionWindowPort&, SessionWindowEvent) {}
};

class SessionWindowPort {
 public:
  virtual ~SessionWindowPort() = default;

  virtual WindowRect frame() const = 0;
  virtual WindowRect contentRectForFrame(WindowRect frame) const = 0;
  virtual WindowRect frameRectForContent(WindowRect content) const = 0;
  // No animation; a frame equal to the current one may still be written.
  virtual void setFrame(WindowRect frame) = 0;

  // The visible frame of the window's screen, of the primary screen.
  virtual std::optional<WindowRect> screenVisibleFrame() const = 0;
  virtual std::optional<WindowRect> primaryScreenVisibleFrame() const = 0;
  // The window's screen, else the primary one's, else (0, 0, 1280 × 800).
  WindowRect visibleFrame() const;

  virtual WindowSize contentMinSize() const = 0;
  virtual WindowSize contentMaxSize() const = 0;
  virtual void setContentMinSize(WindowSize size) = 0;
  virtual void setContentMaxSize(WindowSize size) = 0;

  // The aspect a resize by the user should keep, of the content less `base`
  // (side width, bottom height); 0 for none. A window system that can hold
  // it during a drag is told; others leave it to the refit at the end.
  virtual void setResizeAspect(double /*aspect*/, WindowSize /*base*/) {}

  virtual std::uint32_t collectionBehavior() const = 0;
  virtual void setCollectionBehavior(std::uint32_t behavior) = 0;

  virtual bool isFullScreenStyle() const = 0;
  virtual void toggleFullScreen() = 0;
  virtual bool inLiveResize() const = 0;
  virtual bool isVisible() const = 0;
  // The pointer is inside the frame and no other window covers it there.
  virtual bool pointerOverWindow() const = 0;

  virtual bool hasButton(WindowButton button) const = 0;
  virtual bool buttonHidden(WindowButton button) const = 0;
  virtual void setButtonHidden(WindowButton button, bool hidden) = 0;
  // In window coordinates.
  virtual WindowRect buttonFrame(WindowButton button) const = 0;
  virtual void setButtonOrigin(WindowButton button, double x, double y) = 0;
  // The right edge of the row of window buttons, in window coordinates: the
  // zoom button's, or that of a control the window places after it.
  virtual double windowButtonsMaxX() const { return buttonFrame(WindowButton::zoom).maxX(); }
  // Whether the window can report the pointer entering and leaving (it has
  // a frame to track).
  virtual bool canTrackPointer() const = 0;
  virtual void setPointerTracking(bool on) = 0;

  SessionWindowDelegate* delegate() const { return delegate_; }
  void setDelegate(SessionWindowDelegate* delegate) { delegate_ = delegate; }

  // Events of this window, after its delegate heard them.
  platform::Subscription subscribe(std::function<void(const SessionWindowEvent&)> observer) {
    return events_->add(std::move(observer));
  }
  // willClose of every session window of the application.
  static platform::Subscription subscribeWillCloseOfAll(std::function<void(SessionWindowPort* const&)> observer);

 protected:
  // For implementations: tells the delegate, then the subscribers.
  void post(SessionWindowEvent event);

 private:
  SessionWindowDelegate* delegate_ = nullptr;
  std::shared_ptr<platform::detail::ObserverList<SessionWindowEvent>> events_ =
      std::make_shared<platform::detail::ObserverList<SessionWindowEvent>>();
};

}  // namespace qel::ui
