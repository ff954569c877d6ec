#include <gtest/gtest.h>

#include <memory>

#include "media/bt2390_image_tone_curve.hpp"
#include "media/native_playback_lut.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/image/gpu_image_renderer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::media {
namespace {

using platform::ColorSpace;
using platform::image::FloatImage;
using platform::image::Image;

class ImageGradingGpuTest : public platform::gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    queue_ = platform::gpu::GpuCommandQueue::createOnCallingThread(context());
    renderer_ = platform::image::GpuImageRenderer::create(queue_).value();
  }
  void TearDown() override {
    renderer_.reset();
    queue_.reset();
  }

  std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  std::shared_ptr<platform::image::GpuImageRenderer> renderer_;
};

// The BT.2390 curve's GLSL form against its double-precision reference,
// through both tone maps of the image layer (96 × 54, PQ up to 4000 nits).
TEST_F(ImageGradingGpuTest, BT2390ToneMapsAgreeWithTheReference) {
  auto picture = FloatImage::create(96, 54, *ColorSpace::named(platform::kCGColorSpaceITUR_2100_PQ));
  for (int y = 0; y < 54; ++y)
    for (int x = 0; x < 96; ++x) {
      const float u = float(x) / 95.0f;
      picture->setPixel(x, y, {0.9f * u, 0.9f * float(y) / 53.0f, 0.5f * u + 0.3f * float(y) / 53.0f, 1});
    }
  const Image pq = *Image::fromFloatImage(std::move(*picture));
  const Image images[] = {*pq.toneMappedToSDR(bt2390ImageToneCurve(), 4000),
                          *pq.matchingColorSpace(*ColorSpace::named(platform::kCGColorSpaceExtendedLinearSRGB))
                               ->toneMappedToSDRHeadroom(bt2390ImageToneCurve(), 8)};
  for (const Image& image : images) {
    const auto cpu = platform::image::CpuImageRenderer::render(image);
    const auto gpu = renderer_->render(image);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
    float largest = 0;
    for (std::size_t i = 0; i < cpu->samples().size(); ++i) {
      largest = std::max(largest, std::abs(cpu->samples()[i] - gpu->samples()[i]));
    }
    EXPECT_LT(largest, 1e-3f);
  }
}

TEST_F(ImageGradingGpuTest, OutputGraderImagePathOnTheGpuMatchesTheCpu) {
  color::CubeLUT cube;
  cube.size = 3;
  std::vector<float> data;
  for (int b = 0; b < 3; ++b)
    for (int g = 0; g < 3; ++g)
      for (int r = 0; r < 3; ++r) data.insert(data.end(), {1 - r * 0.5f, g * g * 0.25f, b * 0.4f + 0.1f, 1});
  cube.data = color::CubeLUTSamples(std::move(data));
  const auto failing = [](auto&, auto, auto, const color::CubeLUT&) -> NativePlaybackOutputGrader::GradeResult {
    return std::unexpected(color::ManagedVideoProcessingError::processingFailed("GPU execution"));
  };
  NativePlaybackOutputGrader onCpu(failing);
  NativePlaybackOutputGrader onGpu(failing, renderer_);
  onCpu.setLUT(cube);
  onGpu.setLUT(cube);

  auto frame = *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 36);
  for (int y = 0; y < 36; ++y) {
    auto row = frame->row(0, y);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(16 + (i * 3 + std::size_t(y) * 5) % 220);
  }
  for (int y = 0; y < 18; ++y) {
    auto row = frame->row(1, y);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(64 + (i * 7 + std::size_t(y) * 11) % 128);
  }
  const auto cpu = onCpu.grade(frame, std::nullopt, std::nullopt);
  const auto gpu = onGpu.grade(frame, std::nullopt, std::nullopt);
  ASSERT_TRUE(cpu.has_value());
  ASSERT_TRUE(gpu.has_value());
  for (int y = 0; y < 36; ++y) {
    const auto a = (*cpu)->row(0, y);
    const auto b = (*gpu)->row(0, y);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_LE(std::abs(int(a[i]) - int(b[i])), 1) << "row " << y;
  }
}

TEST_F(ImageGradingGpuTest, OutputGraderGradesThroughTheSharedManagedProcessor) {
  // An inverting LUT on a black full-range frame gives white BT.709 codes.
  color::CubeLUT cube;
  cube.size = 2;
  std::vector<float> data;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) data.insert(data.end(), {1.0f - r, 1.0f - g, 1.0f - b, 1});
  cube.data = color::CubeLUTSamples(std::move(data));
  NativePlaybackOutputGrader grader;
  grader.setLUT(cube);
  auto frame = *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 36);
  std::ranges::fill(frame->planeBytes(0), 0);
  std::ranges::fill(frame->planeBytes(1), 128);
  const auto graded = grader.grade(frame, std::nullopt, std::nullopt);
  ASSERT_TRUE(graded.has_value()) << graded.error().description();
  EXPECT_EQ((*graded)->pixelFormat(), platform::kCVPixelFormatType_64RGBAHalf);
  const std::uint8_t* p = (*graded)->row(0, 10).data() + 8 * 20;
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(platform::gpu::halfToFloat(std::uint16_t(p[2 * c] | (p[2 * c + 1] << 8))), 1.0f, 1e-3f);
}

}  // namespace
}  // namespace qel::media
