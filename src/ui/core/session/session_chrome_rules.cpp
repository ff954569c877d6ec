/*
 * Turns pointer, keyboard, height and window-state input into decisions on the header, the footer
 * and the panel's place. Input updates a few fields and hands over to react(), which compares the
 * situation with what its last pass saw, pushes the header to the window state, restarts the
 * footer countdown and reports a changed result through onChange_. The queries compute their
 * answers afresh from the values, the pins and the idle timer. The window state arrives through
 * apply(), and until then the window counts as not filling the screen.
 */
#include "ui/core/session/session_chrome_rules.hpp"

#include <algorithm>
#include <cmath>

#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/core/session/session_window_port.hpp"

namespace qel::ui {

SessionChromeRules::SessionChromeRules(UiTimers& timers)
    : timers_(timers), pointer_(timers), self_(std::make_shared<SessionChromeRules*>(this)) {
  // Has to stay the first subscription: watch() cuts the list back to one entry when the window
  // state changes.
  subscriptions_.push_back(pointer_.subscribe([this](const bool&) { react(); }));
}

SessionChromeRules::~SessionChromeRules() {
  self_.reset();
  if (autoHide_) timers_.cancel(*autoHide_);
}

void SessionChromeRules::apply(const SessionLayoutValues& values) {
  values_ = values;
  watch(values_.windowState);
  react();
}

void SessionChromeRules::refresh() { react(); }

void SessionChromeRules::appear() {
  shown_ = true;
  pointer_.poke();
  // Pushed without comparing, because react() records the header's state but does not push it
  // while the layout is not shown.
  if (values_.windowState) {
    const bool header = liveSignal().showsHeader;
    values_.windowState->setHeaderVisible(header);
    lastShowsHeader_ = header;
  }
  runFooterAutoHide();
  react();
}

void SessionChromeRules::disappear() {
  shown_ = false;
  // Only the countdown stops; footerVisible_ keeps its value until appear() reveals the footer
  // again.
  if (autoHide_) timers_.cancel(*autoHide_);
  autoHide_.reset();
}

void SessionChromeRules::heightChanged(double height) {
  if (height == sessionHeight_) return;
  sessionHeight_ = height;
  // The pin was judged against the old height, so it is dropped until the next hover judges again.
  pointerNearChrome_ = false;
  react();
}

void SessionChromeRules::hover(double y, bool moved) {
  if (moved) pointer_.poke();
  const double bottomBand = NativeVideoWindowGeometry::footerHeight + nearBottomMargin;
  // The height starts at 0, where the bottom test would hold for y = 0 and everything below it and
  // pin the chrome; hence the first condition.
  pointerNearChrome_ = sessionHeight_ > 0 && (y >= sessionHeight_ - bottomBand || y <= nearTop);
  react();
}

void SessionChromeRules::hoverEnded() {
  // Cleared before markIdle(), so that a reaction set off by the idle timer already sees the pin
  // gone.
  pointerNearChrome_ = false;
  pointer_.markIdle();
  react();
}

void SessionChromeRules::handleEvent(const SessionWindowPort* eventWindow, SessionInputEvent event) {
  if (!eventWindow || !values_.windowState) return;
  // If the state's window is gone, the left side is null and cannot match the non-null
  // eventWindow.
  if (values_.windowState->window().get() != eventWindow) return;
  // Comes before the fillsScreen() test because the live header follows the pointer's idleness in
  // an ordinary window too.
  if (event == SessionInputEvent::mouseMoved) pointer_.poke();
  if (!fillsScreen()) return;
  if (event == SessionInputEvent::tabKeyDown) {
    navigatingFooterWithKeyboard_ = true;
  } else if (event == SessionInputEvent::mouseMoved && navigatingFooterWithKeyboard_) {
    navigatingFooterWithKeyboard_ = false;
  } else {
    return;
  }
  react();
}

bool SessionChromeRules::fillsScreen() const { return values_.windowState && values_.windowState->fillsScreen(); }

bool SessionChromeRules::isNativeFullScreen() const {
  return values_.windowState && values_.windowState->isNativeFullScreen();
}

bool SessionChromeRules::chromePinned() const {
  return values_.presented.get() || values_.keepFooterVisible || pointerNearChrome_ || navigatingFooterWithKeyboard_;
}

bool SessionChromeRules::showsOverlayFooter() const { return fillsScreen() && (footerVisible_ || chromePinned()); }

bool SessionChromeRules::autoHidesFooter() const { return fillsScreen() && !chromePinned(); }

QELNativeLiveSignal SessionChromeRules::liveSignal() const {
  return QELNativeLiveSignal(values_.isLive, pointer_.isIdle(), chromePinned());
}

double SessionChromeRules::headerLeadingInset() const {
  // The window draws its own buttons and keeps them in full screen too: the
  // header's text starts after them there as well.
  if (!values_.windowState) return headerMinimumInset;
  // With the buttons ending at 70 the inset is 70 + 16 = 86; with 0 the sum is only 16, so the
  // minimum of 20 applies.
  return std::max(values_.windowState->windowButtonsMaxX() + headerButtonsClearance, headerMinimumInset);
}

NativeVideoWindowGeometry SessionChromeRules::windowGeometry() const {
  return NativeVideoWindowGeometry(values_.aspectRatio, values_.videoAccessories.width, values_.videoAccessories.height,
                                   !fillsScreen());
}

PanelInsets SessionChromeRules::panelInsets() const {
  PanelInsets insets;
  insets.top = liveSignal().showsHeader ? NativeVideoWindowGeometry::headerHeight : 0;
  insets.trailing = values_.videoAccessories.width;
  const double footer = showsOverlayFooter() ? NativeVideoWindowGeometry::footerHeight : 0;
  const double accessory = values_.videoAccessories.height;
  // A height that is not a number stays one, for the placement to clamp.
  insets.bottom = std::isnan(accessory) ? accessory : std::max(accessory, footer);
  return insets;
}

PlaneRect SessionChromeRules::panelFrame(PlaneSize area, PanelInsets insets) {
  // The widgets cannot place a negative margin: what the caller's sizes
  // make negative (or not a number) is laid out as 0.
  const auto laidOut = [](double inset) { return std::isfinite(inset) && inset > 0 ? inset : 0.0; };
  const double top = laidOut(insets.top);
  const double trailing = laidOut(insets.trailing);
  const double bottom = laidOut(insets.bottom);
  const double availableWidth = std::max(0.0, area.width - trailing);
  const double availableHeight = std::max(0.0, area.height - top - bottom);
  const double width = std::min(availableWidth, NativeVideoWindowGeometry::maximumPanelWidth);
  // An area of 1000 × 700 with trailing 100 and bottom 50 leaves 900 × 650; the panel takes 360 of
  // the width and starts at x = 540.
  return {availableWidth - width, top, width, availableHeight};
}

void SessionChromeRules::watch(QELNativeWindowState* state) {
  // apply() comes here on every update, so an unchanged state keeps its subscriptions and history.
  if (state == watched_) return;
  subscriptions_.resize(1);  // the idle timer's stays
  watched_ = state;
  // With the history empty, the next pass takes the new state's values as a starting point, not as
  // a change that clears pins.
  lastFills_.reset();
  lastNativeFullScreen_.reset();
  if (!state) return;
  subscriptions_.push_back(state->isExpandedPublished().subscribe([this](const bool&) { react(); }));
  subscriptions_.push_back(state->isNativeFullScreenPublished().subscribe([this](const bool&) { react(); }));
  subscriptions_.push_back(state->windowButtonsMaxXPublished().subscribe([this](const double&) { react(); }));
}

void SessionChromeRules::react() {
  // A reaction that sets off another (the window state publishing while it
  // shows the header) is folded into the one running.
  if (reacting_) {
    reactAgain_ = true;
    return;
  }
  reacting_ = true;
  do {
    reactAgain_ = false;
    // Without a window state only the comparisons are skipped; the result after the loop is still
    // worked out and reported.
    if (!values_.windowState) break;
    const bool fills = fillsScreen();
    if (lastFills_ && *lastFills_ != fills) {
      pointerNearChrome_ = false;
      navigatingFooterWithKeyboard_ = false;
    }
    lastFills_ = fills;
    const bool fullScreen = isNativeFullScreen();
    if (lastNativeFullScreen_ && *lastNativeFullScreen_ != fullScreen) pointerNearChrome_ = false;
    lastNativeFullScreen_ = fullScreen;

    // Read after the pins are cleared above, since both the header and auto-hiding depend on them.
    const bool header = liveSignal().showsHeader;
    if (shown_ && lastShowsHeader_ != header) values_.windowState->setHeaderVisible(header);
    lastShowsHeader_ = header;
    const bool autoHides = autoHidesFooter();
    // The first pass has no earlier value and starts no countdown; appear() does that itself.
    if (shown_ && lastAutoHides_ && *lastAutoHides_ != autoHides) runFooterAutoHide();
    lastAutoHides_ = autoHides;
  } while (reactAgain_);
  reacting_ = false;

  // Runs once the loop has settled, so several folded reactions give at most one call. The result
  // is stored before onChange_ runs, so a callback that leads back into react() without changing
  // anything stops at the comparison.
  const Shown now = shownNow();
  if (lastShown_ == now) return;
  lastShown_ = now;
  if (onChange_) onChange_();
}

// Does not notify by itself: appear() calls react() straight afterwards, and react() compares the
// drawn result after its loop.
void SessionChromeRules::runFooterAutoHide() {
  if (autoHide_) timers_.cancel(*autoHide_);
  autoHide_.reset();
  footerVisible_ = true;
  // While something pins the chrome the footer stays revealed with no countdown; when the last pin
  // goes, react() sees auto-hiding change and comes back here.
  if (!autoHidesFooter()) return;
  std::weak_ptr<SessionChromeRules*> weak = self_;
  autoHide_ = timers_.singleShot(footerHideDelay, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    SessionChromeRules& rules = **self;
    // The timer has fired, so its id is forgotten and a later restart does not cancel a spent one.
    rules.autoHide_.reset();
    rules.footerVisible_ = false;
    rules.react();
  });
}

SessionChromeRules::Shown SessionChromeRules::shownNow() const {
  // Compared as laid out: a size that is not a number would never equal itself.
  PanelInsets insets = panelInsets();
  for (double* inset : {&insets.top, &insets.trailing, &insets.bottom})
    if (!std::isfinite(*inset)) *inset = 0;
  return {fillsScreen(), liveSignal().showsHeader, showsOverlayFooter(), headerLeadingInset(), insets};
}

}  // namespace qel::ui
