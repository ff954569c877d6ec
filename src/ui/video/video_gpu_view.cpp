/*
 * Builds the video widget from a VideoGpuView value and keeps it in step with later values.
 * makeView creates widget and port, wires the widget's callbacks to the Coordinator and queues the
 * first layer configuration; updateView pushes a new value into the same pair, and dismantleView
 * ends the connection. Draws arrive from the widget or from an attached frame clock, and both end
 * in Coordinator::draw, which now and then posts a classification back to the GUI thread.
 * Callbacks hold the coordinator weakly, so it may go before the widget.
 */
#include "ui/video/video_gpu_view.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <algorithm>
#include <chrono>

#include "ui/ui.hpp"
#include "ui/video/screen_facts.hpp"

namespace qel::ui {

namespace p = platform;

namespace {

constexpr auto kSecondClassificationDelay = std::chrono::milliseconds(250);

// Null while the view is in no window. The native window's screen is preferred; before the
// top-level widget has a native handle, the widget's own screen answers.
QScreen* screenOfWindow(const PresentationAwareGpuView& view) {
  if (!view.hasWindow()) return nullptr;
  const QWidget* top = view.window();
  return top->windowHandle() != nullptr ? top->windowHandle()->screen() : top->screen();
}

// Format, colour space and extended-range flag come from one settings value; classifyDynamicRange
// later reads the same three back from the layer to tell how the picture is presented.
void configurePixelFormat(OnScreenVideoViewPort& port, VideoPixelFormatHint hint) {
  const auto settings = pixelFormatSettings(hint);
  port.setColorPixelFormat(settings.pixelFormat);
  if (settings.setsSrgbColorSpace) port.setColorSpace(p::ColorSpace::sRGB());
  port.layer().setWantsExtendedDynamicRangeContent(settings.wantsExtendedDynamicRangeContent);
}

// Runs `step` on the next GUI turn (or after `delay`) if the view still exists.
template <class Step>
void queueForView(PresentationAwareGpuView& view, std::chrono::milliseconds delay, Step step) {
  uiTimers().singleShot(delay, [guard = QPointer<PresentationAwareGpuView>(&view), step = std::move(step)] {
    if (guard) step(*guard);
  });
}

}  // namespace

// The stored hint can differ from the argument: sdr8Bit passed with hdrEnabled set is kept as hdr.
// makeView and updateView use the stored one.
VideoGpuView::VideoGpuView(std::shared_ptr<VideoViewRenderer> renderer, bool continuousRedraw, bool hdrEnabled,
                           VideoPixelFormatHint pixelFormatHint, bool presentsOnArrival, bool vsyncDisabled,
                           PresentationViewChange onPresentationViewChange,
                           std::optional<std::string> layerConfigurationKey, LayerReady onLayerReady,
                           DynamicRangeChange onDynamicRangePresentationChange, DisplayChange onDisplayChange)
    : renderer(std::move(renderer)),
      continuousRedraw(continuousRedraw),
      hdrEnabled(hdrEnabled),
      pixelFormatHint(storedPixelFormatHint(pixelFormatHint, hdrEnabled)),
      presentsOnArrival(presentsOnArrival),
      vsyncDisabled(vsyncDisabled),
      onPresentationViewChange(std::move(onPresentationViewChange)),
      layerConfigurationKey(std::move(layerConfigurationKey)),
      onLayerReady(std::move(onLayerReady)),
      onDynamicRangePresentationChange(std::move(onDynamicRangePresentationChange)),
      onDisplayChange(std::move(onDisplayChange)) {}

// Shared ownership is required, not a convenience: the coordinator hands out weak_from_this() in
// draw() and attachFrameClock(), and those would be empty for an object not held by a shared_ptr.
std::shared_ptr<VideoGpuView::Coordinator> VideoGpuView::makeCoordinator() const {
  return std::make_shared<Coordinator>(renderer);
}

// `coordinator` must not be null and should come from makeCoordinator() of the same value: the
// port is made on this value's renderer, while draw() renders with the coordinator's. The returned
// widget belongs to `parent`; with a null parent the caller owns it.
PresentationAwareGpuView* VideoGpuView::makeView(const std::shared_ptr<Coordinator>& coordinator,
                                                 QWidget* parent) const {
  // 1. The view and, with a renderer, its port on the renderer's queue (no
  // renderer: the view stays black).
  auto* view = new PresentationAwareGpuView(parent);
  if (renderer) {
    auto port = std::make_shared<OnScreenVideoViewPort>(renderer->commandQueue(), view->paintRequest());
    port->setFramebufferOnly(true);
    // 2. The pixel format of the hint.
    configurePixelFormat(*port, pixelFormatHint);
    // The drawable count and display sync are fixed once, at creation.
    port->setMaximumDrawableCount(presentsOnArrival ? 2 : 3);
    port->setDisplaySyncEnabled(!vsyncDisabled);
    view->setPort(port);
    coordinator->port_ = std::move(port);
  }
  // 3. Continuous: the screen's rate, at least 60. On demand: paused.
  if (continuousRedraw) {
    view->paused = false;
    // A view just made may not be in a window yet, so the primary screen stands in. followDisplay
    // recomputes the rate once the real screen is known.
    QScreen* primary = QGuiApplication::primaryScreen();
    view->preferredFramesPerSecond = preferredFramesPerSecond(primary ? refreshRateOf(*primary) : std::nullopt);
  } else {
    view->paused = true;
  }
  // 4. The coordinator draws.
  coordinator->onPresentationViewChange_ = onPresentationViewChange;
  coordinator->onDisplayChange_ = onDisplayChange;
  view->onDraw = [weak = std::weak_ptr<Coordinator>(coordinator)] {
    if (auto strong = weak.lock()) strong->draw();
  };
  // 5. The presentation environment.
  view->onPresentationEnvironmentChange = [weak = std::weak_ptr<Coordinator>(coordinator),
                                           guard = QPointer<PresentationAwareGpuView>(view)] {
    // Order matters: the display is followed first, so the owner's callback already sees the
    // current display, and classification comes last. The follow is unforced, so a change that
    // leaves the view on the same screen does not announce the display again. Out of a window, the
    // follow does nothing, the owner is told false and classification falls back to the primary
    // screen.
    if (!guard) return;
    if (auto strong = weak.lock()) {
      strong->followDisplay(*guard, false);
      if (strong->onPresentationViewChange_) strong->onPresentationViewChange_(*guard, guard->hasWindow());
      strong->classifyDynamicRange(*guard);
    }
    // Asked for even when the coordinator is gone.
    guard->setNeedsDisplay();
  };
  // 6. Becoming key forces the display follow-up.
  view->onBecameKey = [weak = std::weak_ptr<Coordinator>(coordinator),
                       guard = QPointer<PresentationAwareGpuView>(view)] {
    auto strong = weak.lock();
    // Forced, so a screen whose refresh rate changed under the same name, and therefore the same
    // display number, is still picked up here.
    if (strong && guard) strong->followDisplay(*guard, true);
  };
  // 7. Arrival presentation pauses for a live resize.
  if (presentsOnArrival && renderer) {
    // The handler holds the renderer strongly but the port weakly, so it does not prolong the
    // port's life; once the port is gone, a resize changes nothing.
    view->onLiveResizeChange = [renderer = renderer,
                                port = std::weak_ptr<OnScreenVideoViewPort>(coordinator->port_)](bool active) {
      auto strong = port.lock();
      if (!strong) return;
      if (active) {
        renderer->endArrivalPresentation(strong);
      } else {
        renderer->beginArrivalPresentation(strong);
      }
    };
  }
  // 8. What the coordinator keeps.
  coordinator->view_ = view;
  coordinator->hdrEnabled_ = hdrEnabled;
  coordinator->reporter_.setCallback(onDynamicRangePresentationChange);
  coordinator->layerConfiguration_.setConfiguration(
      VideoLayerConfiguration{layerConfigurationKey, pixelFormatHint, onLayerReady});
  // 9. Opaque: the widget paints every pixel.
  view->setAttribute(Qt::WA_OpaquePaintEvent);
  // 10. The layer configuration on the next GUI turn.
  queueForView(*view, std::chrono::milliseconds(0),
               [value = *this, weak = std::weak_ptr<Coordinator>(coordinator)](PresentationAwareGpuView& target) {
                 // `value` is a copy, because the VideoGpuView that made the widget may be gone by
                 // the time this runs.
                 auto strong = weak.lock();
                 // A port exists only if there was a renderer, so past this check value.renderer
                 // is not null.
                 if (!strong || !target.port()) return;
                 // Before the classification below: the owner's onLayerReady may change the layer
                 // properties that classification reads.
                 strong->applyLayerConfiguration(target.port()->layer(), false);
                 if (value.presentsOnArrival) value.renderer->beginArrivalPresentation(target.port());
                 strong->classifyDynamicRange(target);
                 queueForView(target, kSecondClassificationDelay, [weak](PresentationAwareGpuView& again) {
                   if (auto coordinator = weak.lock()) coordinator->classifyDynamicRange(again);
                 });
               });
  return view;
}

// Re-applies the callbacks, hdrEnabled, the pixel format and the layer configuration only. Redraw
// mode, arrival presentation, display sync and drawable count stay as makeView set them, so a
// change to those has no effect on an existing view. The renderer is not swapped either.
void VideoGpuView::updateView(PresentationAwareGpuView& view, Coordinator& coordinator) const {
  coordinator.onPresentationViewChange_ = onPresentationViewChange;
  bool formatSwitched = false;
  const auto& port = view.port();
  // A renderer that manages the drawable's format may have chosen one other than the hint's;
  // setting the hint's here would undo that choice at each update.
  if (port && renderer && !renderer->managesDrawablePixelFormat() &&
      port->colorPixelFormat() != pixelFormatSettings(pixelFormatHint).pixelFormat) {
    configurePixelFormat(*port, pixelFormatHint);
    formatSwitched = true;
  }
  coordinator.view_ = &view;
  coordinator.hdrEnabled_ = hdrEnabled;
  coordinator.reporter_.setCallback(onDynamicRangePresentationChange);
  coordinator.layerConfiguration_.setConfiguration(
      VideoLayerConfiguration{layerConfigurationKey, pixelFormatHint, onLayerReady});
  coordinator.onDisplayChange_ = onDisplayChange;
  // After setConfiguration, so the new configuration is the one applied. A format switch forces
  // it, since configurePixelFormat has just rewritten layer properties the owner may have set
  // under an unchanged key.
  if (port) coordinator.applyLayerConfiguration(port->layer(), formatSwitched);
  queueForView(view, std::chrono::milliseconds(0),
               [weak = coordinator.weak_from_this()](PresentationAwareGpuView& target) {
                 if (auto strong = weak.lock()) strong->classifyDynamicRange(target);
               });
}

// Needs the port still in the view, to end arrival presentation on it. onDraw and onBecameKey stay
// installed and do nothing once the coordinator is destroyed.
void VideoGpuView::dismantleView(PresentationAwareGpuView& view, Coordinator& coordinator) {
  if (coordinator.onPresentationViewChange_) coordinator.onPresentationViewChange_(view, false);
  view.onPresentationEnvironmentChange = nullptr;
  if (coordinator.renderer_ && view.port()) coordinator.renderer_->endArrivalPresentation(view.port());
}

// ---- Coordinator ------------------------------------------------------------

VideoGpuView::Coordinator::Coordinator(std::shared_ptr<VideoViewRenderer> renderer) : renderer_(std::move(renderer)) {}

VideoGpuView::Coordinator::~Coordinator() {
  // Takes the entry off the clock, which may outlive the coordinator. A draw that still runs finds
  // its weak pointer expired.
  if (frameClock_ && frameClockDraw_) frameClock_->removeDraw(*frameClockDraw_);
}

void VideoGpuView::Coordinator::attachFrameClock(std::shared_ptr<p::FrameSwapClock> clock,
                                                 PresentationAwareGpuView& view) {
  // Before frameClock_ is replaced: the draw id is only meaningful to the clock that issued it.
  if (frameClock_ && frameClockDraw_) frameClock_->removeDraw(*frameClockDraw_);
  frameClockDraw_.reset();
  frameClock_ = std::move(clock);
  view.onFrameSwapped = nullptr;
  if (!frameClock_) return;
  // `paused` is read once, here, so the view must already be configured: one that is unpaused
  // later gets no clock draw until the clock is attached again. A paused view still reports its
  // swaps below.
  if (!view.paused) {
    frameClockDraw_ = frameClock_->addDraw(std::nullopt, [weak = weak_from_this()] {
      if (auto strong = weak.lock()) strong->draw();
    });
  }
  view.onFrameSwapped = [weak = weak_from_this(), guard = QPointer<PresentationAwareGpuView>(&view)](double) {
    auto strong = weak.lock();
    if (!strong || !guard || !strong->frameClock_) return;
    QScreen* screen = screenOfWindow(*guard);
    // The followed display comes first, so swaps carry the same number onDisplayChange_ announced.
    // The window's screen serves until a display has been followed, and a default id when there is
    // no window.
    const auto display = strong->followedDisplayID_.value_or(screen ? displayIdOf(*screen) : p::DisplayId{});
    // The screen's own period paces the clock; one without a rate counts as 60 Hz.
    const double rate = (screen ? refreshRateOf(*screen) : std::nullopt).value_or(60.0);
    // 144 Hz gives about 6.94 ms. The rate cannot be zero, as refreshRateOf returns none for that
    // and 60 takes its place.
    const auto period = std::chrono::duration_cast<p::Duration>(std::chrono::duration<double>(1.0 / rate));
    strong->frameClock_->reportSwap(display, p::SystemClocks::instance().monotonicNow(), period);
  };
}

void VideoGpuView::Coordinator::applyLayerConfiguration(p::PresentationLayer& layer, bool force) {
  layerConfiguration_.apply(layer, force);
}

// Out of a window this changes nothing, and the display followed last stays recorded. An unforced
// call also stops when the number is unchanged.
void VideoGpuView::Coordinator::followDisplay(PresentationAwareGpuView& view, bool force) {
  QScreen* screen = screenOfWindow(view);
  if (screen == nullptr) return;
  const auto display = displayIdOf(*screen);
  if (!force && followedDisplayID_ == display) return;
  followedDisplayID_ = display;
  if (!view.paused) view.preferredFramesPerSecond = preferredFramesPerSecond(refreshRateOf(*screen));
  if (view.port()) {
    // Set for paused views too, unlike the frame rate above, and derived from the preferred rate
    // rather than the raw one, so a screen that reports no rate still yields a period.
    view.port()->setRefreshPeriod(1.0 / preferredFramesPerSecond(refreshRateOf(*screen)));
  }
  if (onDisplayChange_) onDisplayChange_(display.value);
}

// Leaves its result in three places: the renderer's headroom, the stored main screen range, and
// the presentation state reported to the owner.
void VideoGpuView::Coordinator::classifyDynamicRange(PresentationAwareGpuView& view) {
  ++classifications_;
  QScreen* screen = screenOfWindow(view);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const auto range = screen != nullptr ? dynamicRangeOf(screen) : p::ScreenDynamicRange{};
  // Stored separately from `range`, since the view may be on a screen other than the primary one.
  setMainScreenDynamicRange(dynamicRangeOf(QGuiApplication::primaryScreen()));
  const float current = range.maximumExtendedDynamicRangeColorComponentValue;
  const float potential = range.maximumPotentialExtendedDynamicRangeColorComponentValue;
  // The renderer gets the larger value, while the classifier below gets only the current one: with
  // 1.0 now and 2.0 potential, the headroom is 2.0 and the state is judged at 1.0.
  if (renderer_) renderer_->setHeadroom(std::max(current, potential));
  bool wantsEDR = false;
  bool halfFloat = false;
  bool hasColorSpace = false;
  // Without a port the three flags stay false.
  if (const auto& port = view.port()) {
    port->onScreenLayer().setScreen(range);
    wantsEDR = port->layer().wantsExtendedDynamicRangeContent();
    halfFloat = port->layer().pixelFormat() == p::PresentationPixelFormat::rgba16Float;
    hasColorSpace = port->layer().colorSpace().has_value();
  }
  setPresentationState(
      VideoDynamicRangePresentationClassifier::classify(hdrEnabled_, current, wantsEDR, halfFloat, hasColorSpace));
}

void VideoGpuView::Coordinator::setPresentationState(VideoDynamicRangePresentationState state) {
  reporter_.setPresentationState(state);
}

void VideoGpuView::Coordinator::drawableSizeWillChange(PresentationAwareGpuView& view) { view.setNeedsDisplay(); }

void VideoGpuView::Coordinator::draw() {
  if (renderer_ && port_) renderer_->render(*port_);
  // Counted even when there was no renderer or port to draw with, so classification continues for
  // such a view.
  if (!drawCounter_.countDraw()) return;
  // Classification runs on the GUI thread, after this draw.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [weak = weak_from_this(), guard = view_] {
        // The call is posted to the application object, not the widget, so both pointers are
        // tested here, on the GUI thread.
        auto strong = weak.lock();
        if (strong && guard) strong->classifyDynamicRange(*guard);
      },
      Qt::QueuedConnection);
}

}  // namespace qel::ui
