// When the session window's chrome shows, decided without a display.
//
// The layout widget owns one of these for its whole life and feeds it what
// happens: the caller's values on every update, appearance, the layout's
// height, the pointer hovering over it or leaving it, and the moves and key
// presses the application-wide monitor sees. The rules keep the layout's
// private state (height, footer revealed, pointer near an edge, keyboard
// navigation, the idle timer) and answer what to show and where:
//
//   chrome pinned   = presented or keepFooterVisible or pointer near an edge
//                     or navigating with Tab
//   overlay footer  = the window fills the screen and (revealed or pinned)
//   auto-hides      = the window fills the screen and nothing pins
//   header          = not (live and idle and nothing pins); the readout's
//                     live dot is shown exactly when the header is not
//
// A change of auto-hiding (and each appearance) reveals the footer and, if
// it still auto-hides 3 s later, hides it again; the previous countdown is
// dropped. The header's visibility is pushed to the window state on every
// change and on each appearance. The window starting or stopping to fill
// the screen clears the edge and keyboard pins; native full screen starting
// or ending clears the edge pin.
//
// Threads: the GUI thread only (the thread of its UiTimers); no locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/subscription.hpp"
#include "ui/core/session/native_pointer_idle_timer.hpp"
#include "ui/core/session/native_video_window_geometry.hpp"
#include "ui/core/session/session_chrome_looks.hpp"
#include "ui/core/session/session_layout_values.hpp"

namespace qel::ui {

class SessionWindowPort;

// Space kept clear around the inspector panel, from the video area's edges.
// Taken from the caller's accessory sizes as they are: a negative one stays
// negative here and is clamped only where the panel is placed.
struct PanelInsets {
  double top = 0;
  double trailing = 0;
  double bottom = 0;
  bool operator==(const PanelInsets&) const = default;
};

// What the monitor reports of an event of the application.
enum class SessionInputEvent { mouseMoved, tabKeyDown, otherKeyDown };

class SessionChromeRules {
 public:
  static constexpr platform::Duration footerHideDelay = std::chrono::seconds(3);
  // The pointer counts as near the chrome this close to the top, and within
  // the footer's height and this much more of the bottom.
  static constexpr double nearTop = 60;
  static constexpr double nearBottomMargin = 12;
  static constexpr double headerMinimumInset = 20;
  static constexpr double headerButtonsClearance = 16;

  explicit SessionChromeRules(UiTimers& timers);
  ~SessionChromeRules();
  SessionChromeRules(const SessionChromeRules&) = delete;
  SessionChromeRules& operator=(const SessionChromeRules&) = delete;

  // Takes the caller's values (a window state is required).
  void apply(const SessionLayoutValues& values);
  // Re-reads the values' bindings (after the layout wrote one itself).
  void refresh();
  void appear();
  void disappear();
  void heightChanged(double height);
  // The pointer hovers at `y`, measured down from the top of the layout;
  // `moved` is false when it rests where it was and only the layout changed
  // around it, which is no movement to wake the idle timer.
  void hover(double y, bool moved = true);
  void hoverEnded();
  // An event of `eventWindow` (none: an event of no window). It is never
  // consumed; this only decides what it changes.
  void handleEvent(const SessionWindowPort* eventWindow, SessionInputEvent event);

  // Called after any change of what the layout shows.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  const SessionLayoutValues& values() const { return values_; }
  bool fillsScreen() const;
  bool isNativeFullScreen() const;
  bool chromePinned() const;
  bool showsOverlayFooter() const;
  bool autoHidesFooter() const;
  QELNativeLiveSignal liveSignal() const;
  // The menu bar sits under the video only while the window does not fill the screen.
  bool showsMenuBarBelow() const { return !fillsScreen(); }
  std::string headerTitle() const { return values_.title.value_or(values_.app); }
  double headerLeadingInset() const;
  // The window's sizing: aspect, accessory strips, the footer while it sits below.
  NativeVideoWindowGeometry windowGeometry() const;
  PanelInsets panelInsets() const;
  // The panel in an area of `area` (origin top-left): within the insets
  // (each at least 0), at most 360 wide, against the trailing edge.
  static PlaneRect panelFrame(PlaneSize area, PanelInsets insets);

  double sessionHeight() const { return sessionHeight_; }
  bool footerVisible() const { return footerVisible_; }
  bool pointerNearChrome() const { return pointerNearChrome_; }
  bool navigatingFooterWithKeyboard() const { return navigatingFooterWithKeyboard_; }
  bool shown() const { return shown_; }
  NativePointerIdleTimer& pointer() { return pointer_; }
  const NativePointerIdleTimer& pointer() const { return pointer_; }

 private:
  // What the layout draws from; a change of it is told to onChange_.
  struct Shown {
    bool fills = false;
    bool showsHeader = true;
    bool showsOverlayFooter = false;
    double headerLeadingInset = 0;
    PanelInsets insets;
    bool operator==(const Shown&) const = default;
  };

  void watch(QELNativeWindowState* state);
  // Runs the reactions to whatever changed since the last call, then tells onChange_.
  void react();
  void runFooterAutoHide();
  Shown shownNow() const;

  UiTimers& timers_;
  SessionLayoutValues values_;
  double sessionHeight_ = 0;
  bool footerVisible_ = true;
  bool pointerNearChrome_ = false;
  bool navigatingFooterWithKeyboard_ = false;
  NativePointerIdleTimer pointer_;
  bool shown_ = false;
  std::optional<UiTimerId> autoHide_;

  // What the last reaction saw.
  std::optional<bool> lastFills_;
  std::optional<bool> lastNativeFullScreen_;
  std::optional<bool> lastShowsHeader_;
  std::optional<bool> lastAutoHides_;
  std::optional<Shown> lastShown_;
  bool reacting_ = false;
  bool reactAgain_ = false;

  QELNativeWindowState* watched_ = nullptr;
  std::vector<platform::Subscription> subscriptions_;
  std::function<void()> onChange_;
  // The countdown holds this weakly: once the rules are gone it does nothing.
  std::shared_ptr<SessionChromeRules*> self_;
};

}  // namespace qel::ui
