// The DeckLink input's GL preview on the software renderer: clearing, a set
// frame read back from the texture, converted frames, frames from the card
// through the bridge, the bridge's other preview forms, and cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/qel_decklink_input_conversion.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/qel_gpu_preview_helper.hpp"
#include "decklink_input_fixture.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace gpu_preview_test {

using namespace input_fixture;
namespace gpu = platform::gpu;

// Luma 235 on the left half, 16 on the right, neutral chroma: white | black.
dl::SimulatedInputFrame halfWhiteFrame() {
  auto frame = inputFrame(dl::kPixelFormat8BitYUV);
  // Every byte starts at 128, which already makes the chroma neutral, so the loop below only has
  // to write luma.
  frame.bytes.assign(static_cast<std::size_t>(frame.rowBytes * frame.height), 128);
  for (std::int64_t y = 0; y < frame.height; ++y) {
    for (std::int64_t x = 0; x < frame.width; ++x) {
      // Luma sits in the odd bytes of this 4:2:2 layout: pixel 0 at byte 1, pixel 1 at byte 3.
      // With a width of 320, x from 0 to 159 gets 235 and the rest 16.
      frame.bytes[static_cast<std::size_t>(y * frame.rowBytes + 2 * x + 1)] = x < frame.width / 2 ? 235 : 16;
    }
  }
  return frame;
}

class CountingPreviewDelegate final : public QELGpuPreviewDelegate {
 public:
  void gpuPreviewNeedsDisplayUpdate(QELGpuPreviewHelper&, std::uint64_t unused) override {
    EXPECT_EQ(unused, 0u);
    ++updates;
  }
  std::atomic<int> updates{0};
};

class QELGpuPreviewHelperTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the context is used.
    if (IsSkipped() || HasFatalFailure()) return;
    resetDeckLinkInputLogCounts();
    auto made = gpu::GpuCommandQueue::createWorker("qel.test.preview", &context());
    ASSERT_TRUE(made);
    queue_ = *made;
    helper_->setDelegate(delegate_);
  }

  // A 320×180 texture filled with opaque white, drawn into by the helper.
  std::vector<std::uint8_t> render() {
    // The texture is made on the queue's context. It starts white so that black pixels in the
    // result must have been drawn by the helper and can't be left over.
    auto texture = queue_->sync([] {
      auto made = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba8, 320, 180);
      EXPECT_TRUE(made);
      EXPECT_TRUE(made->upload(std::vector<std::uint8_t>(320 * 180 * 4, 255)));
      return std::make_shared<gpu::GpuTexture>(std::move(*made));
    });
    auto buffer = queue_->makeCommandBuffer();
    EXPECT_TRUE(helper_->renderToTexture(texture, buffer.get()));
    buffer->commit();
    // The read-back must wait for the commands to finish, or it could see the white fill.
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), gpu::GpuCommandBufferStatus::completed);
    auto pixels = queue_->sync([&] { return texture->readAs<std::uint8_t>(); });
    // Moving the pointer gives up this function's reference, so it is dropped on the queue's
    // context and not on the test thread.
    queue_->releaseOnContext(std::move(texture));
    // A failed read-back gives an empty vector, which matches no expected picture; tests that
    // index the pixels assert the size first.
    return pixels ? *pixels : std::vector<std::uint8_t>{};
  }

  std::vector<std::uint8_t> opaqueBlack() const {
    std::vector<std::uint8_t> black(320 * 180 * 4, 0);
    // Alpha is the fourth byte of each RGBA pixel, hence indices 3, 7, 11 and so on.
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    return black;
  }

  void TearDown() override {
    // The pointer is null when a test has already released the helper. Cleanup comes before the
    // queue is let go.
    if (helper_) helper_->cleanup();
    queue_.reset();
  }

  std::shared_ptr<gpu::GpuCommandQueue> queue_;
  std::shared_ptr<dl::SimulatedDeckLink> card_ = std::make_shared<dl::SimulatedDeckLink>();
  // With no executor the delegate is told during setFrame itself, so tests can check the count
  // straight after the call.
  std::shared_ptr<QELGpuPreviewHelper> helper_ = QELGpuPreviewHelper::create(nullptr);
  std::shared_ptr<CountingPreviewDelegate> delegate_ = std::make_shared<CountingPreviewDelegate>();
};

TEST_F(QELGpuPreviewHelperTest, DrawsBlackUntilAFrameIsSetThenTheFrame) {
  EXPECT_EQ(render(), opaqueBlack());

  auto frame = std::make_shared<QELVideoFrame>(card_->makeInputFrame(halfWhiteFrame()));
  helper_->setFrame(frame);
  EXPECT_EQ(delegate_->updates, 1);
  const auto pixels = render();
  // The expected picture comes from the same pixel buffer by a separate conversion, and the two
  // must agree byte for byte.
  const auto expected = QELGpuPreviewImage::fromPixelBuffer(*frame->pixelBuffer());
  ASSERT_TRUE(expected);
  EXPECT_EQ(pixels, expected->rgba);
  ASSERT_EQ(pixels.size(), 320u * 180 * 4);
  // Video range 235 becomes full range 255 at the first pixel, and 16 becomes 0 at the last one.
  EXPECT_EQ((std::array{pixels[0], pixels[1], pixels[2], pixels[3]}),
            (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ((std::array{pixels[pixels.size() - 4], pixels[pixels.size() - 3], pixels[pixels.size() - 2]}),
            (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST_F(QELGpuPreviewHelperTest, AConvertedFrameIsNotShown) {
  const test_support::LogCapture log(deckLinkInputLogger());
  auto cpu = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2));
  // The conversion fetches the converter through the lambda, which refers to the local above, so
  // that local is declared first and outlives it.
  QELDeckLinkInputConversion conversion{nullptr, [&] { return cpu.get(); }};
  auto rgb = inputFrame(dl::kPixelFormat10BitRGB);
  rgb.bytes.assign(static_cast<std::size_t>(rgb.rowBytes * rgb.height), 0xFF);
  const auto converted = conversion.convertRGBFrameToYUV444(card_->makeInputFrame(rgb));
  ASSERT_TRUE(converted);
  helper_->setFrame(converted);
  // The converted frame has no internal frame to show, so setFrame stops before it stores anything
  // or tells the delegate.
  EXPECT_EQ(log.messages().back(), "[MetalPreview] setFrame: internalFrame is nil");
  EXPECT_EQ(delegate_->updates, 0);
  EXPECT_EQ(render(), opaqueBlack());
}

TEST_F(QELGpuPreviewHelperTest, ShowsWhatTheCardCapturesOnceTheBridgeInstallsIt) {
  // Frames from the card are announced on the main loop.
  platform::ManualExecutor mainLoop;
  helper_ = QELGpuPreviewHelper::create(&mainLoop);
  helper_->setDelegate(delegate_);
  card_->addDevice(captureCard());
  auto bridge = QELDeckLinkInputDevice::create(QELDeckLinkDevice(card_->device(kCaptureCard)), {card_, nullptr, {}});
  ASSERT_TRUE(bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true));
  EXPECT_TRUE(bridge->setScreenPreviewCallback(helper_));
  EXPECT_TRUE(card_->inputState(kCaptureCard).hasPreview);
  ASSERT_TRUE(card_->deliverInput(kCaptureCard, halfWhiteFrame()));
  // Delivery only queues the announcement; the count stays 0 until the loop is run by hand.
  EXPECT_EQ(delegate_->updates, 0);
  mainLoop.runUntilIdle();
  EXPECT_EQ(delegate_->updates, 1);
  const auto pixels = render();
  ASSERT_EQ(pixels.size(), 320u * 180 * 4);
  EXPECT_EQ(pixels[0], 255);

  // Other kinds of preview: any other object changes nothing; there is no
  // view to draw into here.
  EXPECT_TRUE(bridge->setScreenPreviewCallback(QELDeckLinkInputDevice::PreviewTarget::other));
  // The fixture pointer merely serves as a non-null view; both view calls refuse it and leave the
  // installed preview in place.
  EXPECT_FALSE(bridge->setScreenPreviewCallback(QELDeckLinkInputDevice::PreviewTarget::view, this));
  EXPECT_FALSE(bridge->setPreviewView(this));
  EXPECT_TRUE(card_->inputState(kCaptureCard).hasPreview);
  bridge->stopCapture();
  EXPECT_FALSE(card_->inputState(kCaptureCard).hasPreview);
  // The helper was given a pointer to the local loop, which is gone by TearDown, so the fixture's
  // reference is dropped here.
  helper_.reset();
}

TEST_F(QELGpuPreviewHelperTest, AfterCleanupEveryCallOnlyLogs) {
  // TearDown calls cleanup a second time, so it has to tolerate being repeated.
  helper_->cleanup();
  const auto frame = std::make_shared<QELVideoFrame>(card_->makeInputFrame(halfWhiteFrame()));
  // Capture begins after cleanup, so the exact list below holds only what the later calls log.
  const test_support::LogCapture log(deckLinkInputLogger());
  helper_->setFrame(frame);
  auto buffer = queue_->makeCommandBuffer();
  auto texture = std::shared_ptr<gpu::GpuTexture>();
  // A null texture is enough, because the call returns false without drawing.
  EXPECT_FALSE(helper_->renderToTexture(texture, buffer.get()));
  EXPECT_FALSE(helper_->getPreviewCallback());
  EXPECT_EQ(delegate_->updates, 0);
  // Three calls leave two messages: getPreviewCallback returns null silently. The first message
  // includes the helper's address, so it is formatted at run time.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[MetalPreview] setFrame: m_metalScreenPreview is nil (helper=" +
                                    fmt::format("{}", static_cast<const void*>(helper_.get())) + ")",
                                "[MetalPreview] render: no helper",
                            }));
}

}  // namespace gpu_preview_test
}  // namespace qel::capture
