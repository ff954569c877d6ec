// A renderer on virtual time for the presenting tests: its arrival queue
// and main loop are one ManualExecutor driven by the test thread, its
// clocks that executor's, and it draws into a small off-screen view whose
// presents record the host time they were asked for.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/gpu_video_renderer.hpp"
#include "media/host_time.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/recording_video_scope_engine.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::media::presenting_test {

namespace p = platform;
namespace gpu = platform::gpu;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A 'BGRA' picture of one colour.
inline std::shared_ptr<p::PixelBuffer> solidFrame(Rgb colour, int width = 16, int height = 8) {
  auto made = p::PixelBuffer::create(p::fourCC("BGRA"), width, height);
  EXPECT_TRUE(made.has_value());
  auto buffer = *made;
  for (int y = 0; y < height; ++y) {
    auto row = buffer->row(0, y);
    for (int x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(colour.b);
      row[4 * x + 1] = static_cast<std::uint8_t>(colour.g);
      row[4 * x + 2] = static_cast<std::uint8_t>(colour.r);
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};

class PresentingTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    loop_ = std::make_shared<p::ManualExecutor>();
    GpuVideoRenderer::Options options;
    options.shareWith = &context();
    options.clocks = &loop_->clocks();
    options.arrivalQueue = loop_;
    options.mainLoop = loop_.get();
    scopeEngine_ = std::make_shared<RecordingVideoScopeEngine>();
    options.scopeEngine = scopeEngine_;
    adjustOptions(options);
    renderer_ = GpuVideoRenderer::create(std::move(options));
    ASSERT_NE(renderer_, nullptr);
    renderer_->waitForPipelines();
    ASSERT_TRUE(renderer_->pipelinesReady());
    port_ = std::make_shared<OffscreenVideoViewPort>(viewQueue(), DrawableSize{16, 8});
    port_->setPresentedTimeSource([this](std::optional<double> requested) {
      std::lock_guard lock(presentsMutex_);
      requestedTimes_.push_back(requested);
      return requested.value_or(hostSecondsNow(loop_->clocks()));
    });
  }

  void TearDown() override {
    if (renderer_) settle();
    renderer_.reset();
    port_.reset();
    loop_.reset();
  }

  virtual void adjustOptions(GpuVideoRenderer::Options&) {}
  // The queue the view makes its drawables on.
  virtual std::shared_ptr<gpu::GpuCommandQueue> viewQueue() { return renderer_->commandQueue(); }

  // Waits until the GPU work committed so far (and the presents it
  // carries) has run.
  void settle() {
    renderer_->commandQueue()->sync([] {});
  }

  // Runs the arrival presenter's queue and waits for its GPU work.
  std::size_t runArrival() {
    const auto ran = loop_->runUntilIdle();
    settle();
    return ran;
  }

  // The centre of the last presented picture, 0 to 255.
  Rgb shown() {
    auto texture = port_->lastPresentedTexture();
    EXPECT_NE(texture, nullptr);
    if (!texture) return {};
    auto bytes = renderer_->commandQueue()->sync([&] { return texture->read(); });
    EXPECT_TRUE(bytes.has_value());
    const std::size_t pixel = static_cast<std::size_t>(texture->height() / 2) * texture->width() + texture->width() / 2;
    if (!bytes) return {-1, -1, -1};
    if (texture->format() == gpu::GpuTextureFormat::rgba16f) {
      std::uint16_t half[4];
      std::memcpy(half, bytes->data() + 8 * pixel, 8);
      const auto code = [&](int k) { return static_cast<int>(std::lround(gpu::halfToFloat(half[k]) * 255)); };
      return {code(0), code(1), code(2)};
    }
    if (texture->format() != gpu::GpuTextureFormat::rgba8) return {-1, -1, -1};
    const std::size_t at = 4 * pixel;
    return {std::to_integer<int>((*bytes)[at]), std::to_integer<int>((*bytes)[at + 1]),
            std::to_integer<int>((*bytes)[at + 2])};
  }

  static bool looksLike(Rgb got, Rgb want) {
    return std::abs(got.r - want.r) < 40 && std::abs(got.g - want.g) < 40 && std::abs(got.b - want.b) < 40;
  }

  std::vector<std::optional<double>> requestedTimes() {
    std::lock_guard lock(presentsMutex_);
    return requestedTimes_;
  }

  // Arrival presentation on the view, with one frame drawn by the view so
  // that the arrival presenter may take over.
  void startArrivalWithDrawnFrame() {
    renderer_->beginArrivalPresentation(port_);
    renderer_->submit(solidFrame(kRed));
    renderer_->render(*port_);
    runArrival();
    ASSERT_EQ(port_->presentedCount(), 1u);
    ASSERT_EQ(renderer_->arrivalPresentedCount(), 0u);
  }

  double now() const { return hostSecondsNow(loop_->clocks()); }

  std::shared_ptr<p::ManualExecutor> loop_;
  std::shared_ptr<RecordingVideoScopeEngine> scopeEngine_;
  std::shared_ptr<GpuVideoRenderer> renderer_;
  std::shared_ptr<OffscreenVideoViewPort> port_;
  std::mutex presentsMutex_;
  std::vector<std::optional<double>> requestedTimes_;  // guarded by presentsMutex_
};

}  // namespace qel::media::presenting_test
