// Scopes from the GPU renderer (Mesa's software renderer here) through the
// wiring into the store's feed: a real main loop thread and store, the
// renderer drawn on 60 Hz virtual ticks.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/gpu_player_renderer.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "color/scopes/video_scope_math.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_reference.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/gpu_test_context.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using namespace std::chrono_literals;
using color::VideoScopeKind;

// Draws a synthetic PQ picture through the GPU renderer and checks the measurements that arrive in
// the store's feed. Each tick submits a copy of the picture, renders it and advances a manual
// clock, so measuring rates and delays follow virtual time. Results travel from the renderer to
// the main loop, where a feed subscription collects them in a list that tests read through a copy.
// The store and that list belong to the main loop thread, so the fixture creates, reads and
// releases them there. A second fixture supplies an engine that can't prepare, to show that
// drawing goes on without scopes.
constexpr int kWidth = 320;
constexpr int kHeight = 180;
// Four 80-wide bars of 10-bit luma codes on neutral chroma.
constexpr int kBars[] = {64, 300, 700, 940};

// The bars as a PQ 'x420' picture, and its planes for the CPU reference.
struct BarsPicture {
  std::shared_ptr<p::PixelBuffer> buffer;
  std::vector<std::uint16_t> luma, chroma;  // storage values
};

// The same samples are written twice: into the pixel buffer for the GPU and into plain vectors for
// the CPU reference. Both have to stay in step, or the light comparison would measure two
// different pictures.
BarsPicture pqBars() {
  BarsPicture picture;
  auto made = p::PixelBuffer::create(p::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kWidth, kHeight);
  EXPECT_TRUE(made.has_value());
  picture.buffer = std::move(*made);
  for (int y = 0; y < kHeight; ++y) {
    // Rows are found through the buffer's stride, which may be longer than the visible samples.
    auto* row = picture.buffer->baseAddress(0) + static_cast<std::size_t>(y) * picture.buffer->bytesPerRow(0);
    for (int x = 0; x < kWidth; ++x) {
      // Each bar is 320 / 4 = 80 pixels wide, so x = 79 still gives code 64 and x = 80 gives 300.
      const auto code = static_cast<std::uint16_t>(kBars[x / (kWidth / 4)]);
      // The ten bits sit at the top of a 16-bit sample: code 64 is stored as 64 << 6 = 4096. The
      // vector holds that shifted value too.
      p::storeHigh10(row + 2 * x, code);
      picture.luma.push_back(static_cast<std::uint16_t>(code << 6));
    }
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    auto* row = picture.buffer->baseAddress(1) + static_cast<std::size_t>(y) * picture.buffer->bytesPerRow(1);
    // Chroma has half the columns but two interleaved components, so a row again holds kWidth
    // samples: 160 pairs.
    for (int x = 0; x < kWidth; ++x) {
      // 512 is the middle of the 10-bit range, which means no colour.
      p::storeHigh10(row + 2 * x, 512);
      picture.chroma.push_back(static_cast<std::uint16_t>(512 << 6));
    }
  }
  auto& a = picture.buffer->attachments();
  a.set(p::kCVImageBufferColorPrimariesKey, std::string{p::kCVImageBufferColorPrimaries_ITU_R_2020});
  a.set(p::kCVImageBufferTransferFunctionKey, std::string{p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ});
  a.set(p::kCVImageBufferYCbCrMatrixKey, std::string{p::kCVImageBufferYCbCrMatrix_ITU_R_2020});
  return picture;
}

class ScopeRendererTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A return inside the base class's SetUp only leaves that function, so a failure or skip there
    // has to be checked here before any thread starts.
    if (HasFatalFailure() || IsSkipped()) return;
    // The loop has to be running before the first onMain call, which blocks until its work is
    // done.
    mainThread_ = std::thread([this] { mainLoop_.run(); });
    media::GpuVideoRenderer::Options options;
    options.shareWith = &context();
    options.clocks = &clocks_;
    options.mainLoop = &mainLoop_;
    // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
    options.scopeEngine = scopeEngine();
    renderer_ = GpuPlayerRenderer::create(std::move(options));
    ASSERT_NE(renderer_, nullptr);
    gpuRenderer_ = renderer_->renderer();
    // What a window's video surface is given through the player's face.
    ASSERT_EQ(static_cast<const PlayerRenderer&>(*renderer_).videoViewSource(), gpuRenderer_);
    gpuRenderer_->waitForPipelines();
    port_ = std::make_shared<media::OffscreenVideoViewPort>(gpuRenderer_->commandQueue(),
                                                            media::DrawableSize{kWidth, kHeight});
    onMain([this] {
      auto defaults = std::make_shared<p::MemoryKeyValueStore>();
      (void)defaults->setBoolean("player.scopes.enabled", true);
      (void)defaults->setText("player.scopes.slots", "waveform,histogram,parade,vectorscope,cie,diamond");
      (void)defaults->setInteger("player.scopes.count", 2);
      store_ = std::make_shared<PlayerScopeStore>(defaults, mainLoop_);
      wireScopes(store_, renderer_, mainLoop_);
      // An empty feed value is skipped, so the list holds real frames only.
      subscription_ = store_->feed().changed().subscribe([this] {
        if (const auto& frame = store_->feed().frame().value()) frames_.push_back(*frame);
      });
    });
    // Real time, not the manual clock: that one moves only when a test advances it, so it could
    // never end this wait.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!gpuRenderer_->scopeEngine().inspect().ready && !gpuRenderer_->scopeEngine().prepareFailed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Readiness has to be the opposite of the expected failure: the plain fixture needs a ready
    // engine, the one without kernels an engine that is not ready.
    ASSERT_NE(gpuRenderer_->scopeEngine().inspect().ready, expectsPrepareFailure_);
  }

  // The renderer's scope engine; none: its own.
  virtual std::shared_ptr<media::VideoScopeEngine> scopeEngine() { return nullptr; }

  void TearDown() override {
    // SetUp may have returned before creating a renderer, so each step here copes with what is
    // absent.
    if (gpuRenderer_) {
      // Waiting for the command queue first lets the deliveries of finished GPU work be flushed
      // while the store still exists.
      gpuRenderer_->commandQueue()->sync([] {});
      gpuRenderer_->flushScopeDeliveries();
    }
    port_.reset();
    gpuRenderer_.reset();
    renderer_.reset();
    if (mainThread_.joinable()) {
      // The subscription goes before the store, on the thread that uses both. This has to precede
      // stop(): afterwards nothing would run the posted work and onMain would wait forever.
      onMain([this] {
        subscription_ = {};
        store_.reset();
      });
      mainLoop_.stop();
      // A std::thread that is still joinable when destroyed ends the program.
      mainThread_.join();
    }
  }

  template <typename F>
  void onMain(F work) {
    // Capturing by reference is sound because the caller stays here until the work has run.
    // Calling this from the main loop itself would deadlock, as the loop would wait for work only
    // it can run.
    std::promise<void> done;
    mainLoop_.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Draws `ticks` frames at 60 Hz of virtual time, each a new picture.
  void drawTicks(int ticks, const BarsPicture& picture) {
    for (int tick = 0; tick < ticks; ++tick) {
      auto copy = p::PixelBuffer::create(picture.buffer->pixelFormat(), kWidth, kHeight);
      ASSERT_TRUE(copy.has_value());
      for (std::size_t plane = 0; plane < picture.buffer->planeCount(); ++plane) {
        // The second plane has half the rows, as chroma is subsampled vertically.
        const auto rows = plane == 0 ? kHeight : kHeight / 2;
        for (int row = 0; row < rows; ++row) {
          // Copies row by row with each buffer's own stride, and no more than the shorter of the
          // two.
          std::memcpy((*copy)->baseAddress(plane) + row * (*copy)->bytesPerRow(plane),
                      picture.buffer->baseAddress(plane) + row * picture.buffer->bytesPerRow(plane),
                      std::min((*copy)->bytesPerRow(plane), picture.buffer->bytesPerRow(plane)));
        }
      }
      (*copy)->attachments() = picture.buffer->attachments();
      gpuRenderer_->submit(*copy);
      gpuRenderer_->render(*port_);
      // Each frame finished before the next: the slots are never all busy.
      gpuRenderer_->commandQueue()->sync([] {});
      clocks_.advance(std::chrono::microseconds(16'667));
    }
    // The flush comes first, then an empty piece of work on the main loop: once that has run,
    // deliveries posted before it have reached the list.
    gpuRenderer_->flushScopeDeliveries();
    onMain([] {});
  }

  std::vector<color::VideoScopeFrame> frames() {
    std::vector<color::VideoScopeFrame> copy;
    // The list is written on the main loop, so it is copied there too; the caller can then read
    // its copy without a lock.
    onMain([&] { copy = frames_; });
    return copy;
  }

  // Set by a derived fixture's scopeEngine(), which SetUp calls before it checks readiness.
  bool expectsPrepareFailure_ = false;
  // The renderer gets pointers to the clocks and the loop, so both are declared before it and are
  // destroyed after it.
  p::ManualClocks clocks_;
  p::MainExecutor mainLoop_;
  std::thread mainThread_;
  std::shared_ptr<GpuPlayerRenderer> renderer_;
  std::shared_ptr<media::GpuVideoRenderer> gpuRenderer_;
  std::shared_ptr<media::OffscreenVideoViewPort> port_;
  // Main loop only.
  std::shared_ptr<PlayerScopeStore> store_;
  p::Subscription subscription_;
  std::vector<color::VideoScopeFrame> frames_;
};

TEST_F(ScopeRendererTest, MeasurementsReachTheFeedTwelveTimesASecondAndFollowTheSignal) {
  const auto picture = pqBars();
  drawTicks(60, picture);
  const auto measured = frames();
  // 60 ticks make one second of virtual time; at twelve measurements a second, that is one for
  // every fifth tick.
  ASSERT_EQ(measured.size(), 12u);

  const auto& frame = measured.back();
  EXPECT_TRUE(frame.traceAvailable);
  EXPECT_EQ(frame.depth, 10);
  // The store shows two slots, waveform and histogram. Only the waveform yields an image; the
  // histogram arrives as values.
  ASSERT_EQ(frame.images.size(), 1u);
  ASSERT_TRUE(frame.images.contains(VideoScopeKind::waveform));
  EXPECT_EQ(frame.images.at(VideoScopeKind::waveform)->alphaMode(), p::AlphaMode::premultiplied);
  EXPECT_TRUE(frame.histogram.has_value());
  ASSERT_TRUE(frame.readout.has_value());
  EXPECT_EQ(frame.readout->minLumaCode, kBars[0]);
  EXPECT_EQ(frame.readout->maxLumaCode, kBars[3]);
  // The darkest and brightest bars sit exactly on the 10-bit legal limits, 64 and 940, which count
  // as legal.
  EXPECT_EQ(frame.readout->belowLegalFraction, 0);
  EXPECT_EQ(frame.readout->aboveLegalFraction, 0);
  EXPECT_EQ(frame.readout->outside709Fraction, std::nullopt);  // CIE hidden

  // The light against the kernels' CPU reference on the same picture.
  ASSERT_TRUE(frame.readout->light.has_value() && frame.signal.has_value());
  const auto layout = media::VideoScopeLayout::make(false, {kWidth, kHeight}, {kWidth / 2, kHeight / 2});
  const auto params =
      media::sampleParameters(layout, *frame.signal, {VideoScopeKind::waveform, VideoScopeKind::histogram});
  std::vector<std::uint32_t> bins(media::kScopeBinCounters), stats(media::kStatsWords);
  // The last counts tell the planes apart: one component per luma sample, two per chroma sample.
  // The reference adds into bins and stats, which start at zero.
  media::scopeSampleReference({kWidth, kHeight, 1, true, picture.luma},
                              {kWidth / 2, kHeight / 2, 2, true, picture.chroma}, params, bins, stats);
  const std::span light{stats.data() + media::kStatsLightFirst, 1024};
  const double expected = color::VideoScopeMath::percentileNits(light, 0.9999);
  // A zero reference would also make the tolerance below zero, and two empty measurements would
  // then agree.
  EXPECT_GT(expected, 0);
  EXPECT_NEAR(frame.readout->light->cllNow, expected, expected * 0.01);
  EXPECT_NEAR(frame.readout->light->fallNow, color::VideoScopeMath::meanNits(light),
              color::VideoScopeMath::meanNits(light) * 0.01);
  EXPECT_EQ(frame.readout->rangeHint, color::VideoScopeRangeHint::consistent);

  // Tagged full range, the bars still sit on video black: the hint turns
  // once the contradiction has lasted 3 s.
  renderer_->setSignalRangeOverride(core::SignalRange::full);
  drawTicks(150, picture);  // 2.5 s
  // 2.5 s is short of the 3 s needed, so the hint has left "consistent" but doesn't name a
  // contradiction yet. The next 60 ticks bring it to 3.5 s.
  EXPECT_EQ(frames().back().readout->rangeHint, color::VideoScopeRangeHint::unknown);
  drawTicks(60, picture);
  EXPECT_EQ(frames().back().readout->rangeHint, color::VideoScopeRangeHint::signalledFullLooksVideo);
}

// Kernels whose source is missing: the engine fails to prepare.
class ScopeRendererWithoutKernelsTest : public ScopeRendererTest {
 protected:
  // SetUp calls this before its readiness check, so the flag is set in time.
  std::shared_ptr<media::VideoScopeEngine> scopeEngine() override {
    expectsPrepareFailure_ = true;
    return std::make_shared<media::VideoScopeEngine>(
        nullptr, clocks_, media::VideoScopeEngine::Options{.shaderDirectory = emptyFolder_.path()});
  }

  gpu::testing::TemporaryFolder emptyFolder_;
};

TEST_F(ScopeRendererWithoutKernelsTest, ThePictureStillDrawsAndNothingIsMeasured) {
  drawTicks(30, pqBars());
  // All 30 ticks present a picture, so drawing doesn't depend on the scope engine.
  EXPECT_EQ(port_->presentedCount(), 30u);
  // Passes with no frames at all as well as with frames that carry no trace.
  for (const auto& frame : frames()) EXPECT_FALSE(frame.traceAvailable);
}

}  // namespace
}  // namespace qel::app
