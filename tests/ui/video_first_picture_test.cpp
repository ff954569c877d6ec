// The first picture on screen: pattern frames go to the real renderer on
// each tick of a WindowTickSource driven by the view's own swaps, the view
// draws on the frame clock's loop after the tick, and the screen (as the X
// server shows it) carries the frames' block codes in rising order, for
// BT.709, PQ and HLG pictures, whose colour patches are where the CPU
// reference puts them. PQ and HLG on an SDR screen are drawn in extended
// linear light, which the view encodes with the sRGB curve on its way to
// the window, as a compositor would: the reference does the same.
#include <epoxy/gl.h>  // before any GL header Qt brings in
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "media/gpu_video_render_params.hpp"
#include "media/gpu_video_render_reference.hpp"
#include "media/gpu_video_renderer.hpp"
#include "platform/display/frame_swap_clock.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "publish/frame_pattern.hpp"
#include "support/gpu_test_context.hpp"
#include "support/pattern_frames.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"
#include "ui/video/qt_gl_sharing.hpp"
#include "ui/video/video_gpu_view.hpp"

namespace qel::ui {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

constexpr std::uint32_t kFrames = 40;

std::optional<publish::FrameCodeReading> codeOnScreen(const QImage& picture) {
  return publish::readCheckedFrameCode(picture.width(), picture.height(), 8, [&](int x, int y) {
    const QRgb c = picture.pixel(x, y);
    return static_cast<int>(std::lround(0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)));
  });
}

double srgbEncoded(double linear) {
  const double c = std::clamp(linear, 0.0, 1.0);
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Worst distance, over the inner samples of every patch, between the colour
// on screen and the CPU reference for the patch's code values (encoded with
// the sRGB curve when the drawable holds linear light).
double worstPatchError(const QImage& shown, const media::ConvertParamsStruct& params, bool tenBit, bool linearLight,
                       std::string* where) {
  const auto layout = publish::patchLayout(shown.width(), shown.height());
  if (!layout) {
    *where = "no patches at this size";
    return 1e9;
  }
  const double scale = tenBit ? 4 : 1;
  double worst = 0;
  const auto& patches = publish::programmePatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& patch = patches[i];
    const auto encoded =
        media::GpuVideoRenderReference::yCbCrToRGB(params, patch.y * scale, patch.cb * scale, patch.cr * scale);
    auto want = media::GpuVideoRenderReference::present(params, encoded);
    for (auto& v : want) v = linearLight ? srgbEncoded(v) : std::clamp(v, 0.0, 1.0);
    // Two samples in from each edge: chroma of the neighbour never reaches.
    const int left = static_cast<int>(i) * layout->width;
    for (int y = layout->top + 2; y < layout->top + layout->height - 2; ++y) {
      for (int x = left + 2; x < left + layout->width - 2; ++x) {
        const QRgb c = shown.pixel(x, y);
        const std::array<double, 3> got{qRed(c) / 255.0, qGreen(c) / 255.0, qBlue(c) / 255.0};
        for (int k = 0; k < 3; ++k) {
          const double error = std::abs(got[static_cast<std::size_t>(k)] - want[static_cast<std::size_t>(k)]);
          if (error > worst) {
            worst = error;
            *where = "patch " + std::to_string(i) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
                     ") channel " + std::to_string(k) + ": " + std::to_string(got[static_cast<std::size_t>(k)]) +
                     " instead of " + std::to_string(want[static_cast<std::size_t>(k)]);
          }
        }
      }
    }
  }
  return worst;
}

struct FirstPictureCase {
  bool arrival = false;
  test_support::PatternColour colour = test_support::PatternColour::bt709;
  bool tenBit = false;
};

class VideoFirstPictureTest : public test::UiTest, public ::testing::WithParamInterface<FirstPictureCase> {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    auto shared = qtShareContext();
    if (!shared) {
      if (p::gpu::testing::gpuRequired()) FAIL() << shared.error();
      GTEST_SKIP() << shared.error();
    }
    shareContext_ = std::move(*shared);
    renderer_ = media::GpuVideoRenderer::create({.shareWith = shareContext_.get()});
    ASSERT_NE(renderer_, nullptr);
    renderer_->waitForPipelines();
    ASSERT_TRUE(renderer_->pipelinesReady());
  }
  void TearDown() override {
    // Our contexts go before Qt's display could.
    renderer_.reset();
    shareContext_.reset();
    UiTest::TearDown();
  }

  std::unique_ptr<p::gpu::GpuContext> shareContext_;
  std::shared_ptr<media::GpuVideoRenderer> renderer_;
};

TEST_P(VideoFirstPictureTest, RisingBlockCodesShowOnScreenTickedByTheViewsOwnSwaps) {
  const bool arrival = GetParam().arrival;
  const VideoGpuView value(videoViewRenderer(renderer_), true, false, VideoPixelFormatHint::sdr8Bit, arrival, false,
                           nullptr, std::nullopt, nullptr, nullptr, nullptr);
  auto coordinator = value.makeCoordinator();
  QWidget& window = backdrop();
  window.setGeometry(60, 60, 128, 72);
  auto* view = value.makeView(coordinator, &window);
  view->setGeometry(0, 0, 128, 72);

  p::SerialQueue loop("qel.test.frame-clock");
  auto clock = p::FrameSwapClock::create(loop);
  coordinator->attachFrameClock(clock, *view);
  auto source = *p::WindowTickSourceFactory(clock).create(std::nullopt);
  const test_support::PatternFrameSpec spec{.tenBit = GetParam().tenBit, .colour = GetParam().colour};
  std::atomic<std::uint32_t> submitted{0};
  ASSERT_TRUE(source->setOutput([&](std::optional<p::MonotonicClock::time_point>) {
    const auto frame = submitted.load();
    if (frame >= kFrames) return;
    renderer_->submit(test_support::makePatternFrame(spec, frame));
    submitted = frame + 1;
  }));
  ASSERT_TRUE(source->start());
  window.show();
  // On top of whatever an earlier case left on the screen.
  window.raise();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  timers_.advance(0ms);  // the layer configuration (and arrival presentation)

  std::vector<std::uint32_t> codes;
  QImage lastShown;
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired() && (codes.empty() || codes.back() + 1 < kFrames)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    const QImage shown = test::grabScreen(QRect(origin, QSize(128, 72)));
    const auto code = codeOnScreen(shown);
    lastShown = shown;
    if (code && code->checkRight() && (codes.empty() || codes.back() != code->number)) codes.push_back(code->number);
  }
  if (arrival) {
    // Each frame is drawn once, when it arrives, never again on a refresh:
    // no more drawables reach the screen (or are overtaken on the way) than
    // frames were handed over.
    const auto& port = *view->port();
    EXPECT_LE(port.presentedCount() + port.skippedCount(), submitted.load())
        << port.presentedCount() << " presented, " << port.skippedCount() << " skipped";
  }
  if (arrival && spec.colour == test_support::PatternColour::bt709) {
    // A resize burst: every step draws the last picture again into a
    // drawable of the new size, with arrival presentation suspended
    // meanwhile.
    window.resize(256, 144);
    for (int step = 1; step <= 3; ++step) {
      const QSize size(128 + 16 * step, 72 + 9 * step);
      const auto presentedBefore = view->port()->presentedCount();
      view->resize(size);
      EXPECT_TRUE(view->liveResizeActive());
      const auto drawable = view->port()->drawableSize();
      EXPECT_EQ(drawable.width, size.width() * view->devicePixelRatioF());
      EXPECT_EQ(drawable.height, size.height() * view->devicePixelRatioF());
      QDeadlineTimer stepDeadline(10000);
      while (!stepDeadline.hasExpired() && view->port()->presentedCount() == presentedBefore) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      EXPECT_GT(view->port()->presentedCount(), presentedBefore) << "step " << step;
    }
    timers_.advance(200ms);
    EXPECT_FALSE(view->liveResizeActive());
  }
  source->stop();
  coordinator->attachFrameClock(nullptr, *view);
  if (arrival) renderer_->endArrivalPresentation(view->port());

  ASSERT_FALSE(codes.empty()) << "no frame code ever showed on screen; " << submitted.load() << " frames submitted";
  EXPECT_EQ(codes.back(), kFrames - 1) << ::testing::PrintToString(codes) << "; " << submitted.load() << " submitted";
  EXPECT_TRUE(std::ranges::is_sorted(codes)) << ::testing::PrintToString(codes);
  // Frames come faster than grabs on a loaded machine: any number may be
  // passed over between two grabs, but more than one picture shows, not a
  // frozen one.
  EXPECT_GE(codes.size(), 2u) << ::testing::PrintToString(codes);

  // The last picture stays on screen: its patches against the reference.
  const auto last = test_support::makePatternFrame(spec, kFrames - 1);
  const auto params = renderer_->makeConvertParams(*last, 128, 72, false);
  const auto space = view->port()->layer().colorSpace();
  const bool linearLight = space && space->extendedRange && space->transfer == p::ColorSpaceTransfer::linear;
  EXPECT_EQ(linearLight, spec.colour != test_support::PatternColour::bt709);
  std::string where;
  EXPECT_LE(worstPatchError(lastShown, params, spec.tenBit, linearLight, &where), 2.0 / 255) << where;
  delete view;
}

INSTANTIATE_TEST_SUITE_P(Colours, VideoFirstPictureTest,
                         ::testing::Values(FirstPictureCase{false, test_support::PatternColour::bt709, false},
                                           FirstPictureCase{true, test_support::PatternColour::bt709, false},
                                           FirstPictureCase{false, test_support::PatternColour::pq, true},
                                           FirstPictureCase{false, test_support::PatternColour::hlg, true}));

}  // namespace
}  // namespace qel::ui
