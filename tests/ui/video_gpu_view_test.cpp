/*
 * Drives VideoGpuView, its coordinator and the widget they make with a renderer that only records
 * calls, and checks layer setup, dynamic range reports, display changes, live resizes and
 * teardown. A case builds a view value, makes a coordinator from it, then makes the widget inside
 * the backdrop; the callbacks and the renderer write into fixture members that the case reads
 * back. Two kinds of time are in play: delayed work runs when a case advances the manual timers,
 * while window events need the real Qt event loop. The last case needs no window and covers the
 * screen numbers and the stored dynamic range of the main screen.
 */
#include <epoxy/gl.h>  // before any GL header Qt brings in

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtWidgets/QApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ui/support/ui_test_application.hpp"
#include "ui/video/screen_facts.hpp"
#include "ui/video/video_gpu_view.hpp"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;

// Records what the view asks of the renderer; draws nothing.
class RecordingRenderer final : public VideoViewRenderer {
 public:
  std::shared_ptr<platform::gpu::GpuCommandQueue> commandQueue() const override { return nullptr; }
  void render(media::VideoViewPort&) override { ++renders; }
  // Ports are kept as raw pointers for identity checks alone; the record does not keep a port
  // alive.
  void beginArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) override {
    began.push_back(port.get());
  }
  void endArrivalPresentation(const std::shared_ptr<media::VideoViewPort>& port) override {
    ended.push_back(port.get());
  }
  bool managesDrawablePixelFormat() const override { return false; }
  void setHeadroom(float headroom) override { headrooms.push_back(headroom); }

  int renders = 0;
  std::vector<const media::VideoViewPort*> began;
  std::vector<const media::VideoViewPort*> ended;
  std::vector<float> headrooms;
};

// Collects what the view's callbacks report, in order, so that cases can check counts as well as
// the latest value.
class VideoGpuViewTest : public test::UiTest {
 protected:
  // The callbacks capture the fixture and append to its members. The range is SDR and the key
  // constant, so two updates from one value look the same to the coordinator.
  VideoGpuView value(bool continuous, bool arrival) {
    return VideoGpuView(
        renderer_, continuous, false, VideoPixelFormatHint::sdr8Bit, arrival, false,
        [this](PresentationAwareGpuView&, bool inWindow) { inWindow_.push_back(inWindow); }, std::string("key"),
        [this](platform::PresentationLayer&) { ++layerReady_; },
        [this](VideoDynamicRangePresentationState s) { states_.push_back(s); },
        [this](std::uint32_t display) { displays_.push_back(display); });
  }
  // Runs the real event loop for a full 100 ms, so that showing and activation by the window
  // manager can arrive. The manual timers do not move meanwhile.
  void settle() {
    QDeadlineTimer deadline(100);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::vector<bool> inWindow_;
  int layerReady_ = 0;
  std::vector<VideoDynamicRangePresentationState> states_;
  std::vector<std::uint32_t> displays_;
};

TEST_F(VideoGpuViewTest, CreationConfiguresOnTheNextTurnAndReportsTheStateOnce) {
  const auto view = value(true, true);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  ASSERT_NE(widget->port(), nullptr);
  // Arrival presentation runs with two drawables; a view without it gets three, as a later case
  // checks.
  EXPECT_EQ(widget->port()->maximumDrawableCount(), 2);
  EXPECT_EQ(widget->port()->colorPixelFormat(), platform::PresentationPixelFormat::bgra8Unorm);
  EXPECT_EQ(widget->port()->colorSpace(), platform::ColorSpace::sRGB());
  EXPECT_EQ(layerReady_, 0);
  // Advancing by zero runs what is already due: the layer callback comes from this turn, not from
  // makeView.
  timers_.advance(0ms);
  EXPECT_EQ(layerReady_, 1);
  EXPECT_EQ(renderer_->began.size(), 1u);
  timers_.advance(250ms);
  // Two classifications have run by now, but both found SDR, so only one state was reported.
  EXPECT_EQ(coordinator->classificationCount(), 2);
  EXPECT_EQ(states_, (std::vector{VideoDynamicRangePresentationState::sdr}));
  // An update with the same key, format and layer runs nothing more.
  view.updateView(*widget, *coordinator);
  EXPECT_EQ(layerReady_, 1);
}

TEST_F(VideoGpuViewTest, HdrOnX11IsToneMappedToSdr) {
  VideoGpuView view(
      renderer_, true, true, VideoPixelFormatHint::sdr8Bit, false, false, nullptr, std::nullopt, nullptr,
      [this](VideoDynamicRangePresentationState s) { states_.push_back(s); }, nullptr);
  // The HDR flag wins over the sdr8Bit hint passed beside it.
  EXPECT_EQ(view.pixelFormatHint, VideoPixelFormatHint::hdr);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  EXPECT_EQ(widget->port()->colorPixelFormat(), platform::PresentationPixelFormat::rgba16Float);
  EXPECT_TRUE(widget->port()->layer().wantsExtendedDynamicRangeContent());
  timers_.advance(0ms);
  // The layer asks for extended range, yet the reported state is tone mapped, and the renderer's
  // last headroom is 1, leaving nothing above SDR white.
  EXPECT_EQ(states_, (std::vector{VideoDynamicRangePresentationState::hdrToneMappedToSDR}));
  EXPECT_EQ(renderer_->headrooms.back(), 1.0f);
}

TEST_F(VideoGpuViewTest, ActivationOnTheSameDisplayCallsOnDisplayChangeAScreenChangeToItDoesNot) {
  const auto view = value(true, false);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  backdrop().resize(200, 120);
  backdrop().show();
  settle();
  // Shown (and, by the window manager, activated): the display is followed.
  ASSERT_GE(displays_.size(), 1u);
  // How many reports showing the window causes depends on the window manager, so the checks below
  // count from here instead of expecting a fixed number.
  const auto seen = displays_.size();
  EXPECT_EQ(inWindow_.back(), true);
  widget->onPresentationEnvironmentChange();  // what a screen change to the same screen calls
  EXPECT_EQ(displays_.size(), seen);
  QEvent activate(QEvent::WindowActivate);
  // sendEvent delivers before it returns, so exactly one further report can be expected without
  // settling.
  QApplication::sendEvent(&backdrop(), &activate);
  ASSERT_EQ(displays_.size(), seen + 1);
  EXPECT_EQ(displays_.back(), displays_.front());
  EXPECT_GE(widget->preferredFramesPerSecond, 60);
}

TEST_F(VideoGpuViewTest, APausedViewKeepsItsRate) {
  const auto view = value(false, false);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  EXPECT_TRUE(widget->paused);
  // A rate the view would hardly choose itself, so any overwrite on showing or activation is
  // noticed.
  widget->preferredFramesPerSecond = 17;
  backdrop().show();
  settle();
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(&backdrop(), &activate);
  // Proves that the display was followed; otherwise the unchanged rate below would show nothing.
  EXPECT_FALSE(displays_.empty());
  EXPECT_EQ(widget->preferredFramesPerSecond, 17);
}

TEST_F(VideoGpuViewTest, WithoutArrivalPresentationThereIsNoLiveResizeHookAndNoArrival) {
  const auto view = value(true, false);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  EXPECT_FALSE(widget->onLiveResizeChange);
  EXPECT_EQ(widget->port()->maximumDrawableCount(), 3);
  // Long enough for the deferred configuration to run, so the empty list means that arrival was
  // not begun, rather than not yet.
  timers_.advance(1s);
  EXPECT_TRUE(renderer_->began.empty());

  const auto arriving = value(true, true);
  auto arrivingCoordinator = arriving.makeCoordinator();
  auto* arrivingWidget = arriving.makeView(arrivingCoordinator, &backdrop());
  ASSERT_TRUE(arrivingWidget->onLiveResizeChange);
  // Calls the hook directly: true ends arrival and false begins it again. The timers have not
  // moved since this view was made, so its deferred first begin has not run and each list holds
  // one entry.
  arrivingWidget->onLiveResizeChange(true);
  arrivingWidget->onLiveResizeChange(false);
  EXPECT_EQ(renderer_->ended, (std::vector<const media::VideoViewPort*>{arrivingWidget->port().get()}));
  EXPECT_EQ(renderer_->began, (std::vector<const media::VideoViewPort*>{arrivingWidget->port().get()}));
}

TEST_F(VideoGpuViewTest, ALiveResizeDrawsEveryStepWithTransactionsAndArrivalSuspended) {
  const auto view = value(true, true);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  widget->setGeometry(0, 0, 100, 60);
  backdrop().resize(200, 120);
  backdrop().show();
  settle();
  // Showing the window may draw by itself, so the count starts after it has settled.
  const int rendersBefore = renderer_->renders;
  for (int step = 1; step <= 3; ++step) {
    // Widths go 110, 120, 130: each differs from the last, so every step is a real resize. No
    // events are processed in between, so the three renders happen inside resize().
    widget->resize(100 + step * 10, 60);
    EXPECT_TRUE(widget->liveResizeActive());
    EXPECT_TRUE(widget->port()->presentsWithTransaction());
  }
  EXPECT_EQ(renderer_->renders - rendersBefore, 3);
  // Arrival is ended once for the whole burst, not once per step.
  EXPECT_EQ(renderer_->ended.size(), 1u);
  // The resize counts as over after a quiet spell; this advance passes it, which draws once more,
  // turns transactions off and begins arrival again.
  timers_.advance(200ms);
  EXPECT_FALSE(widget->liveResizeActive());
  EXPECT_FALSE(widget->port()->presentsWithTransaction());
  EXPECT_EQ(renderer_->renders - rendersBefore, 4);  // one more at the end
  EXPECT_EQ(renderer_->began.back(), widget->port().get());
}

// Both views share one renderer and one set of callbacks, so ending arrival has to name the port
// of the view being dismantled and leave the other's hooks in place.
TEST_F(VideoGpuViewTest, TeardownReportsOutOfWindowAndEndsArrivalForThisViewOnly) {
  const auto view = value(true, true);
  auto first = view.makeCoordinator();
  auto* firstWidget = view.makeView(first, &backdrop());
  auto second = view.makeCoordinator();
  auto* secondWidget = view.makeView(second, &backdrop());
  timers_.advance(0ms);
  VideoGpuView::dismantleView(*firstWidget, *first);
  EXPECT_EQ(inWindow_.back(), false);
  EXPECT_FALSE(firstWidget->onPresentationEnvironmentChange);
  EXPECT_TRUE(secondWidget->onPresentationEnvironmentChange);
  // Dismantling does not delete the widget, so its port can still be read here.
  EXPECT_EQ(renderer_->ended, (std::vector<const media::VideoViewPort*>{firstWidget->port().get()}));
}

TEST_F(VideoGpuViewTest, AViewDeletedWithinAQuarterSecondIsLeftAlone) {
  const auto view = value(true, false);
  auto coordinator = view.makeCoordinator();
  auto* widget = view.makeView(coordinator, &backdrop());
  timers_.advance(0ms);
  const int classified = coordinator->classificationCount();
  // The second classification is still pending here, and the coordinator outlives the widget. The
  // advance below passes its due time, and the unchanged count shows that it skipped the deleted
  // view.
  delete widget;
  timers_.advance(300ms);
  EXPECT_EQ(coordinator->classificationCount(), classified);
}

TEST_F(VideoGpuViewTest, EveryThirtiethDrawQueuesOneClassification) {
  const auto view = value(true, false);
  auto coordinator = view.makeCoordinator();
  view.makeView(coordinator, &backdrop());
  // Gets the classifications that follow creation out of the way, so that later changes in the
  // count come from draws.
  timers_.advance(1s);
  const int classified = coordinator->classificationCount();
  for (int draw = 1; draw <= 29; ++draw) coordinator->draw();
  // The classification is queued on the Qt event loop, not on the manual timers; without this call
  // the count would stay the same whatever the draws had done.
  QCoreApplication::processEvents();
  EXPECT_EQ(coordinator->classificationCount(), classified);
  coordinator->draw();
  QCoreApplication::processEvents();
  EXPECT_EQ(coordinator->classificationCount(), classified + 1);
  // 29 draws and then one more: each draw renders once, whether or not it queues a classification.
  EXPECT_EQ(renderer_->renders, 30);
}

TEST(ScreenFactsTest, DisplayNumbersAreTheFnv1aOfTheScreenNameAndTheMainScreenIsAKeptValue) {
  EXPECT_EQ(displayIdOfName("").value, 0x811c9dc5u);
  // FNV-1a starts from 0x811c9dc5, xors in the byte 0x61 to get 0x811c9da4, then multiplies by
  // 0x01000193 modulo 2^32, giving 0xe40c292c.
  EXPECT_EQ(displayIdOfName("a").value, 0xe40c292cu);
  EXPECT_NE(displayIdOfName("HDMI-1"), displayIdOfName("HDMI-2"));
  // Answered from the value the GUI thread set, on any thread.
  const auto provider = mainScreenDynamicRangeProvider();
  // Set after the provider was obtained, so the provider has to look the value up on each call
  // rather than capture it.
  setMainScreenDynamicRange(platform::ScreenDynamicRange{2.0f, 4.0f});
  std::optional<platform::ScreenDynamicRange> seen;
  // The join comes before `seen` is read, so the two threads never touch it at once.
  std::thread([&] { seen = provider(); }).join();
  EXPECT_EQ(seen, (platform::ScreenDynamicRange{2.0f, 4.0f}));
  // The value outlives the case, so it is cleared again; the provider then answers with no value.
  setMainScreenDynamicRange(std::nullopt);
  EXPECT_EQ(provider(), std::nullopt);
}

}  // namespace
}  // namespace qel::ui
