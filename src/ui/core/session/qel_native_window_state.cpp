/*
 * Keeps a hosted window at sizes the video geometry allows and moves it between normal, expanded
 * and native full-screen presentation. attach() takes over the window's delegate, collection
 * behaviour and size limits, and detach() gives them back. Window events and expansion end in
 * setContentSize(), which writes limits, aspect and frame together, while resize proposals are
 * answered through the delegate by constrainedResizeSize(). Sizing is held back in or near full
 * screen. Timers and observers reach the state through weak handles, so a call that comes after it
 * has gone does nothing.
 */
#include "ui/core/session/qel_native_window_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qel::ui {

using Axis = NativeVideoWindowGeometry::ResizeAxis;

namespace {

// Used when no video width is given, or none was remembered on leaving expansion.
constexpr double windowStateDefaultVideoWidth = 960;
// The window buttons' centre lies this far below the top of the frame.
constexpr double windowStateButtonCentreDepth = NativeVideoWindowGeometry::headerHeight / 2;
constexpr std::array<WindowButton, 3> windowStateTrafficLights{WindowButton::close, WindowButton::minimise,
                                                               WindowButton::zoom};

// Full screen and tiling as the session window wants them: primary, never
// tiled (two writes, clearing first).
constexpr std::uint32_t windowStateFullScreenMask = window_collection::fullScreenAuxiliary |
                                                    window_collection::fullScreenNone |
                                                    window_collection::fullScreenAllowsTiling;
constexpr std::uint32_t windowStateSessionBehavior =
    window_collection::fullScreenPrimary | window_collection::fullScreenDisallowsTiling;

}  // namespace

// Takes the window's delegate slot while the state holds the window: it
// answers resize proposals and zoom itself, reacts to failed full-screen
// transitions and pointer tracking, and passes every other event on to the
// delegate the window had before.
class NativeVideoWindowDelegate final : public SessionWindowDelegate {
 public:
  // The forwarded delegate is not owned and may be null; otherwise it must outlive this object,
  // which calls it directly.
  NativeVideoWindowDelegate(std::weak_ptr<QELNativeWindowState*> state, SessionWindowDelegate* forwardedDelegate)
      : state_(std::move(state)), forwardedDelegate_(forwardedDelegate) {}

  SessionWindowDelegate* forwardedDelegate() const { return forwardedDelegate_; }

  // The earlier delegate is not asked about sizes; once the state has gone, the proposal passes
  // unchanged.
  WindowSize willResize(SessionWindowPort& window, WindowSize proposedFrame) override {
    auto* state = this->state();
    return state != nullptr ? state->constrainedResizeSize(window, proposedFrame) : proposedFrame;
  }

  bool shouldZoom(SessionWindowPort&) override {
    if (auto* state = this->state()) state->toggleExpanded();
    return false;  // the window's own zoom never runs
  }

  void didFailToEnterFullScreen(SessionWindowPort& window) override {
    // The host check keeps a failure in a window the state no longer holds from changing its
    // flags; the earlier delegate hears of it either way.
    if (auto* state = this->state(); state != nullptr && state->isHostWindow(&window)) state->fullScreenFailed();
    if (forwardedDelegate_ != nullptr) forwardedDelegate_->didFailToEnterFullScreen(window);
  }

  void didFailToExitFullScreen(SessionWindowPort& window) override {
    if (auto* state = this->state(); state != nullptr && state->isHostWindow(&window)) state->fullScreenFailed();
    if (forwardedDelegate_ != nullptr) forwardedDelegate_->didFailToExitFullScreen(window);
  }

  void pointerEnteredOrExited(SessionWindowPort&) override {
    if (auto* state = this->state()) state->updateTrafficLights();
  }

  void windowEvent(SessionWindowPort& window, SessionWindowEvent event) override {
    if (forwardedDelegate_ != nullptr) forwardedDelegate_->windowEvent(window, event);
  }

 private:
  QELNativeWindowState* state() const {
    auto state = state_.lock();
    return state ? *state : nullptr;
  }

  std::weak_ptr<QELNativeWindowState*> state_;
  SessionWindowDelegate* forwardedDelegate_;
};

// self_ owns only a cell holding the pointer, not the state itself; weak copies of it expire when
// the state is destroyed.
QELNativeWindowState::QELNativeWindowState(UiTimers& timers)
    : timers_(timers), self_(std::make_shared<QELNativeWindowState*>(this)) {}

QELNativeWindowState::~QELNativeWindowState() {
  // The window is not restored (that is detach's job), but it must not keep
  // calling a delegate that is about to go: it gets the one it had back.
  auto window = window_.lock();
  // The slot is put back only while it still holds this proxy, so a delegate installed later by
  // someone else is not overwritten.
  if (window && delegateProxy_ && window->delegate() == delegateProxy_.get()) {
    window->setDelegate(delegateProxy_->forwardedDelegate());
  }
}

// Losing the window detaches, the same window only takes a changed geometry, and a different
// window is adopted after the old one is given back. With no window before or after, the geometry
// is merely stored, because the sizing calls return early.
void QELNativeWindowState::attach(const std::shared_ptr<SessionWindowPort>& window,
                                  NativeVideoWindowGeometry geometry) {
  auto current = window_.lock();
  if (current && !window) {
    detach(false);
    geometry_ = geometry;
    return;
  }
  if (window == current) {
    if (geometry == geometry_) return;
    std::optional<double> keptWidth;
    // Measured with the old side width, before geometry_ is replaced, so the video keeps its width
    // when the panel changes. Content 1160 wide with a side of 200 keeps 960; a new side of 300
    // then asks for 1260, subject to the fit.
    if (current) keptWidth = std::max(currentContentSize(*current).width - geometry_.sideWidth(), 0.0);
    geometry_ = geometry;
    if (isExpanded()) {
      expandToScreen();
    } else {
      applyVideoWidth(keptWidth, std::nullopt);
    }
    return;
  }
  detach(false);
  geometry_ = geometry;
  adopt(window);
}

void QELNativeWindowState::adopt(const std::shared_ptr<SessionWindowPort>& window) {
  window_ = window;
  // Read before anything is written to the window, since detach() restores from these values.
  originalBehavior_ = window->collectionBehavior();
  originalMinimum_ = window->contentMinSize();
  originalMaximum_ = window->contentMaxSize();
  delegateProxy_ = std::make_unique<NativeVideoWindowDelegate>(self_, window->delegate());
  window->setDelegate(delegateProxy_.get());
  // Removes bits that contradict the session's own, such as fullScreenNone against
  // fullScreenPrimary; bits outside the mask stay as the window had them.
  window->setCollectionBehavior(window->collectionBehavior() & ~windowStateFullScreenMask);
  window->setCollectionBehavior(window->collectionBehavior() | windowStateSessionBehavior);
  // The window may already be full screen when it is adopted, with no event to come that would say
  // so.
  if (isNativeFullScreen() != window->isFullScreenStyle()) isNativeFullScreen_.set(window->isFullScreenStyle());
  std::weak_ptr<QELNativeWindowState*> weak = self_;
  observations_.push_back(window->subscribe([weak](const SessionWindowEvent& event) {
    if (auto state = weak.lock()) {
      if (event == SessionWindowEvent::willStartLiveResize) {
        (*state)->beginLiveResize();
      } else {
        (*state)->handleWindowEvent(event);
      }
    }
  }));
  // Fits the window at once from its present video width. If it is full screen this changes
  // nothing, and the refit after leaving full screen does the work.
  applyVideoWidth(currentContentSize(*window).width - geometry_.sideWidth(), std::nullopt);
  installTrafficLightTracking(*window);
}

// The order matters: removeTrafficLightTracking() finds the window through window_, so it runs
// before that is reset, and the proxy must leave the window's delegate slot before it is
// destroyed.
void QELNativeWindowState::detach(bool restoreLater) {
  observations_.clear();
  removeTrafficLightTracking();
  if (auto window = window_.lock()) {
    if (delegateProxy_ && window->delegate() == delegateProxy_.get()) {
      window->setDelegate(delegateProxy_->forwardedDelegate());
    }
    if (originalBehavior_) window->setCollectionBehavior(*originalBehavior_);
    restoreLimits(*window);
  }
  window_.reset();
  delegateProxy_.reset();
  restoreFrame_.reset();
  restoreVideoWidth_.reset();
  liveResizeStartSize_.reset();
  liveResizeAxis_.reset();
  nativeFullScreenTransition_ = false;
  if (!restoreLater) {
    resetPresentationFlags();
    return;
  }
  std::weak_ptr<QELNativeWindowState*> weak = self_;
  timers_.singleShot(platform::Duration::zero(), [weak] {
    auto state = weak.lock();
    // A window adopted before this shot runs may already have set isNativeFullScreen_, which a
    // late reset would clear.
    if (state && !(*state)->window_.lock()) (*state)->resetPresentationFlags();
  });
}

void QELNativeWindowState::resetPresentationFlags() {
  if (isNativeFullScreen()) isNativeFullScreen_.set(false);
  if (isExpanded()) isExpanded_.set(false);
}

// Runs on detaching and on the way into full screen, so the video's limits do not hold there; the
// next setContentSize() writes them again.
void QELNativeWindowState::restoreLimits(SessionWindowPort& window) {
  if (originalMinimum_) window.setContentMinSize(*originalMinimum_);
  if (originalMaximum_) window.setContentMaxSize(*originalMaximum_);
  window.setResizeAspect(0, {});
}

void QELNativeWindowState::handleWindowEvent(SessionWindowEvent event) {
  auto window = window_.lock();
  switch (event) {
    case SessionWindowEvent::becameActive:
      // Tries again because installation is skipped while the window cannot track the pointer; if
      // tracking is already on, this only re-centres and refreshes the buttons.
      if (window) installTrafficLightTracking(*window);
      return;
    case SessionWindowEvent::willEnterFullScreen:
      // Raised before the limits are touched, so a resize event during the transition finds
      // nearFullScreen() true and leaves the frame alone.
      nativeFullScreenTransition_ = true;
      removeTrafficLightTracking();
      if (window) restoreLimits(*window);
      if (!isNativeFullScreen()) isNativeFullScreen_.set(true);
      return;
    case SessionWindowEvent::didEnterFullScreen:
      // Set before the transition flag drops, so nearFullScreen() does not depend on the window's
      // style alone in between.
      if (!isNativeFullScreen()) isNativeFullScreen_.set(true);
      nativeFullScreenTransition_ = false;
      return;
    case SessionWindowEvent::willExitFullScreen: nativeFullScreenTransition_ = true; return;
    case SessionWindowEvent::didExitFullScreen:
      // Both flags must be down before refit(), which returns early while either is set.
      nativeFullScreenTransition_ = false;
      if (isNativeFullScreen()) isNativeFullScreen_.set(false);
      refit();
      return;
    case SessionWindowEvent::didEndLiveResize:
      // The start size has to go first, because refit() does nothing while it is set. This fit
      // makes up for the resize events ignored during the drag.
      liveResizeStartSize_.reset();
      liveResizeAxis_.reset();
      refit();
      return;
    case SessionWindowEvent::didResize:
    case SessionWindowEvent::didChangeScreen:
    case SessionWindowEvent::screenParametersChanged: refit(); return;
    case SessionWindowEvent::willStartLiveResize:
    case SessionWindowEvent::willClose: return;
  }
}

void QELNativeWindowState::fullScreenFailed() {
  nativeFullScreenTransition_ = false;
  // Serves both directions by reading the window's real style: a failed entry takes back the flag
  // raised by willEnterFullScreen, and a failed exit leaves it true.
  if (auto window = window_.lock(); window && isNativeFullScreen() != window->isFullScreenStyle()) {
    isNativeFullScreen_.set(window->isFullScreenStyle());
  }
  refit();
}

// The pending transition, the published flag and the window's style can disagree for a while, so
// one of them is enough to hold sizing back.
bool QELNativeWindowState::nearFullScreen(const SessionWindowPort& window) const {
  return nativeFullScreenTransition_ || isNativeFullScreen() || window.isFullScreenStyle();
}

void QELNativeWindowState::refit() {
  auto window = window_.lock();
  // setFrame() may report a resize before it returns, and applyingFrame_ stops that from nesting
  // another fit. A live drag is left out because its sizes are settled proposal by proposal.
  if (applyingFrame_ || !window || nearFullScreen(*window) || liveResizeStartSize_ || window->inLiveResize()) return;
  if (isExpanded()) {
    expandToScreen();
  } else {
    applyVideoWidth(std::max(currentContentSize(*window).width - geometry_.sideWidth(), 0.0), std::nullopt);
  }
  installTrafficLightTracking(*window);
}

void QELNativeWindowState::beginLiveResize() {
  auto window = window_.lock();
  if (!window || nearFullScreen(*window)) return;
  // Dragging ends the expansion and forgets the remembered frame, so the next toggleExpanded()
  // expands from the dragged size instead of returning to the old one.
  if (isExpanded()) isExpanded_.set(false);
  restoreFrame_.reset();
  restoreVideoWidth_.reset();
  liveResizeStartSize_ = currentContentSize(*window);
  liveResizeAxis_.reset();
}

WindowSize QELNativeWindowState::constrainedResizeSize(SessionWindowPort& window, WindowSize proposedFrame) {
  if (!isHostWindow(&window) || nearFullScreen(window)) return proposedFrame;
  // The rules apply to content, so the proposal is converted from frame to content here and back
  // at the end; the window's borders stay out of the aspect ratio.
  const WindowSize proposed = window.contentRectForFrame({0, 0, proposedFrame.width, proposedFrame.height}).size();
  const WindowSize available = availableContentSize(window);
  WindowSize content;
  // Without a drag there is no axis to hold, so each proposal is weighed against the current size
  // on its own.
  if (!liveResizeStartSize_) {
    content = geometry_.resizedContentSize(proposed, currentContentSize(window), available);
  } else {
    const WindowSize start = *liveResizeStartSize_;
    const double a = geometry_.aspectRatio();
    Axis axis = Axis::width;
    if (liveResizeAxis_) {
      axis = *liveResizeAxis_;
    } else if (proposed != start) {
      // Decided once, at the first proposal that moves: the start size
      // itself says nothing about the drag's direction.
      axis = a * std::abs(proposed.height - start.height) > std::abs(proposed.width - start.width) ? Axis::height
                                                                                                   : Axis::width;
      // Held until the drag ends, so the leading axis cannot swap midway. From 960 x 596 at 16:9,
      // a proposal of 970 x 606 weighs height as 17.8 against 10, so height leads; with a bottom
      // of 56 the video is asked to be 977.8 wide.
      liveResizeAxis_ = axis;
    }
    const double videoWidth = axis == Axis::height ? a * (proposed.height - geometry_.bottomHeight())
                                                   : proposed.width - geometry_.sideWidth();
    content = geometry_.fittedContentSize(videoWidth, available);
  }
  return window.frameRectForContent({0, 0, content.width, content.height}).size();
}

void QELNativeWindowState::applyVideoWidth(std::optional<double> videoWidth, std::optional<WindowRect> anchor) {
  auto window = window_.lock();
  if (!window) return;
  const WindowSize size =
      geometry_.fittedContentSize(videoWidth.value_or(windowStateDefaultVideoWidth), availableContentSize(*window));
  // Without an anchor the current frame serves, so the window keeps its left and top edges unless
  // the visible frame forces a shift.
  setContentSize(size, anchor.value_or(window->frame()), false);
}

void QELNativeWindowState::expandToScreen() {
  auto window = window_.lock();
  if (!window) return;
  // The aspect can leave room on one axis, hence the centring: for a borderless 1920 x 1080 area
  // at 16:9 with only a bottom of 56, the content is 1820.4 x 1080, with about 49.8 free on either
  // side.
  setContentSize(geometry_.maximumContentSize(availableContentSize(*window)), window->visibleFrame(), true);
}

void QELNativeWindowState::setContentSize(WindowSize size, WindowRect anchor, bool centred) {
  auto window = window_.lock();
  if (!window || nearFullScreen(*window)) return;
  // Covers the limit writes as well as setFrame(), as both may make the window report a resize. A
  // return added before it is lowered again would leave refit() blocked.
  applyingFrame_ = true;
  const WindowSize available = availableContentSize(*window);
  // Written anew at each fit, since the limits depend on the visible frame and the geometry, and
  // both can change while the window is held.
  window->setContentMinSize(geometry_.minimumContentSize(available));
  window->setContentMaxSize(geometry_.maximumContentSize(available));
  window->setResizeAspect(geometry_.aspectRatio(), {geometry_.sideWidth(), geometry_.bottomHeight()});
  const WindowSize frameSize = window->frameRectForContent({0, 0, size.width, size.height}).size();
  double x = centred ? anchor.midX() - frameSize.width / 2 : anchor.minX();
  // With y upwards, keeping maxY() holds the top edge: a frame at y 100 and 600 high that shrinks
  // to 500 moves to y 200.
  double y = centred ? anchor.midY() - frameSize.height / 2 : anchor.maxY() - frameSize.height;
  // Lower bound first: a frame larger than the visible frame ends flush
  // with its right and top edges.
  const WindowRect visible = window->visibleFrame();
  x = std::min(std::max(x, visible.minX()), visible.maxX() - frameSize.width);
  y = std::min(std::max(y, visible.minY()), visible.maxY() - frameSize.height);
  const WindowRect target{x, y, frameSize.width, frameSize.height};
  // An unchanged frame is not written, so repeated refits cause no further resizes.
  if (window->frame() != target) window->setFrame(target);
  applyingFrame_ = false;
}

void QELNativeWindowState::toggleExpanded() {
  auto window = window_.lock();
  if (!window || nativeFullScreenTransition_) return;
  // In full screen the toggle leaves full screen and does not touch the expansion.
  if (isNativeFullScreen() || window->isFullScreenStyle()) {
    window->toggleFullScreen();
    return;
  }
  if (isExpanded()) {
    isExpanded_.set(false);
    // The remembered frame supplies only the left and top edges. The size is fitted afresh from
    // the remembered video width, because the panel or the screen may have changed during the
    // expansion.
    applyVideoWidth(restoreVideoWidth_.value_or(windowStateDefaultVideoWidth), restoreFrame_.value_or(window->frame()));
    restoreFrame_.reset();
    restoreVideoWidth_.reset();
    return;
  }
  // Both values are taken before expandToScreen() replaces the frame they come from.
  restoreFrame_ = window->frame();
  restoreVideoWidth_ = std::max(currentContentSize(*window).width - geometry_.sideWidth(), 0.0);
  isExpanded_.set(true);
  expandToScreen();
}

void QELNativeWindowState::toggleNativeFullScreen() {
  auto window = window_.lock();
  // Only asks the window; the flags follow from its events or from fullScreenFailed().
  if (window && !nativeFullScreenTransition_) window->toggleFullScreen();
}

void QELNativeWindowState::setHeaderVisible(bool visible) {
  if (visible == headerVisible_.value()) return;
  headerVisible_.set(visible);
  updateTrafficLights();
}

bool QELNativeWindowState::isHostWindow(const SessionWindowPort* window) const {
  // Null is refused explicitly, because an expired window_ also yields null and would match it.
  return window != nullptr && window == window_.lock().get();
}

platform::Subscription QELNativeWindowState::subscribeWillClose(std::function<void()> observer) {
  if (!willClose_) {
    willClose_ = std::make_shared<platform::detail::ObserverList<>>();
    std::weak_ptr<QELNativeWindowState*> weak = self_;
    // Made on the first subscription and listening to all windows. The host is compared at the
    // moment of closing, so subscribers follow the state from one window to the next.
    willCloseSource_ = SessionWindowPort::subscribeWillCloseOfAll([weak](SessionWindowPort* const& closing) {
      auto state = weak.lock();
      if (state && (*state)->isHostWindow(closing)) {
        // The local copy keeps the list alive through notify(), even if an observer destroys the
        // state.
        auto list = (*state)->willClose_;
        list->notify();
      }
    });
  }
  return willClose_->add(std::move(observer));
}

WindowSize QELNativeWindowState::availableContentSize(const SessionWindowPort& window) const {
  return window.contentRectForFrame(window.visibleFrame()).size();
}

WindowSize QELNativeWindowState::currentContentSize(const SessionWindowPort& window) const {
  return window.contentRectForFrame(window.frame()).size();
}

void QELNativeWindowState::installTrafficLightTracking(SessionWindowPort& window) {
  if (nearFullScreen(window) || !window.canTrackPointer() || !delegateProxy_) return;
  // Recorded once per installation: a second pass would take buttons hidden by
  // updateTrafficLights() for ones that were hidden from the start.
  if (!tracking_) {
    originalTrafficLights_.clear();
    for (WindowButton button : windowStateTrafficLights) {
      if (window.hasButton(button)) originalTrafficLights_.emplace_back(button, window.buttonHidden(button));
    }
    window.setPointerTracking(true);
    tracking_ = true;
  }
  centreTrafficLights(window);
  if (window.hasButton(WindowButton::zoom)) {
    const double maxX = window.windowButtonsMaxX();
    if (maxX != windowButtonsMaxX()) windowButtonsMaxX_.set(maxX);
  }
  updateTrafficLights();
}

void QELNativeWindowState::centreTrafficLights(SessionWindowPort& window) {
  const WindowRect frame = window.frame();
  // With y upwards, 24 below the top of a frame 800 high is 776, so a button 14 high gets y 769.
  const double target = frame.height - windowStateButtonCentreDepth;
  const WindowRect bounds{0, 0, frame.width, frame.height};
  for (WindowButton button : windowStateTrafficLights) {
    if (!window.hasButton(button)) continue;
    WindowRect rect = window.buttonFrame(button);
    if (std::abs(rect.midY() - target) <= 0.5) continue;
    rect.y = target - rect.height / 2;
    // A button that would stick out of the frame, as in a very low or narrow window, stays where
    // it is.
    if (rect.minX() >= bounds.minX() && rect.maxX() <= bounds.maxX() && rect.minY() >= bounds.minY() &&
        rect.maxY() <= bounds.maxY()) {
      window.setButtonOrigin(button, rect.x, rect.y);
    }
  }
}

void QELNativeWindowState::updateTrafficLights() {
  auto window = window_.lock();
  if (!window || !tracking_) return;
  const bool over = window->isVisible() && window->pointerOverWindow();
  for (const auto& [button, hiddenBefore] : originalTrafficLights_) {
    // A button hidden before tracking began stays hidden whatever the pointer does; the others
    // need a visible header and the pointer over a visible window.
    const bool hidden = !over || hiddenBefore || !headerVisible_.value();
    if (window->buttonHidden(button) != hidden) window->setButtonHidden(button, hidden);
  }
}

void QELNativeWindowState::removeTrafficLightTracking() {
  auto window = window_.lock();
  if (tracking_ && window) window->setPointerTracking(false);
  tracking_ = false;
  if (window) {
    // Gives back the recorded visibility before the records are cleared, so the next installation
    // again starts from the window's own values.
    for (const auto& [button, hiddenBefore] : originalTrafficLights_) {
      if (window->buttonHidden(button) != hiddenBefore) window->setButtonHidden(button, hiddenBefore);
    }
  }
  originalTrafficLights_.clear();
}

}  // namespace qel::ui
