#include <gtest/gtest.h>

#include <lcms2.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <memory>
#include <vector>

#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/image/gpu_image_renderer.hpp"
#include "platform/image/image.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"
#include "support/icc_test_profiles.hpp"

namespace qel::platform::image {
namespace {

class GpuImageRendererTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    queue_ = gpu::GpuCommandQueue::createOnCallingThread(context());
    auto created = GpuImageRenderer::create(queue_);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    renderer_ = *created;
  }
  void TearDown() override {
    renderer_.reset();
    queue_.reset();
  }

  // The GPU result against the CPU reference, component by component,
  // within `tolerance` × max(1, |reference|).
  void expectMatchesReference(const Image& image, float tolerance) {
    const auto cpu = CpuImageRenderer::render(image);
    ASSERT_TRUE(cpu.has_value());
    const auto gpu = renderer_->render(image);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
    ASSERT_EQ(gpu->width(), cpu->width());
    ASSERT_EQ(gpu->height(), cpu->height());
    EXPECT_EQ(gpu->colorSpace(), cpu->colorSpace());
    int reported = 0;
    for (std::size_t i = 0; i < cpu->samples().size(); ++i) {
      const float expected = cpu->samples()[i];
      const float actual = gpu->samples()[i];
      if (std::abs(actual - expected) > tolerance * std::max(1.0f, std::abs(expected)) && reported++ < 5) {
        ADD_FAILURE() << "sample " << i << " (pixel " << i / 4 << "): GPU " << actual << ", CPU " << expected;
      }
    }
  }

  std::shared_ptr<gpu::GpuCommandQueue> queue_;
  std::shared_ptr<GpuImageRenderer> renderer_;
};

ColorSpace gpuImageNamed(std::string_view name) { return *ColorSpace::named(name); }

// 64 × 36 of varied values, negatives and values above 1 included.
Image gpuImageTestPicture(ColorSpace space = ColorSpace::sRGB(), float low = -0.2f, float high = 1.3f) {
  auto picture = FloatImage::create(64, 36, std::move(space));
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 64; ++x) {
      const float u = float(x) / 63.0f;
      const float v = float(y) / 35.0f;
      picture->setPixel(x, y,
                        {low + (high - low) * u, low + (high - low) * v,
                         low + (high - low) * std::fmod(u * 3.7f + v * 1.3f, 1.0f), 0.25f + 0.5f * u});
    }
  return *Image::fromFloatImage(std::move(*picture));
}

ColorCubeTable gpuImageCube(int size) {
  auto data = std::make_shared<std::vector<float>>();
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r) {
        const float s = 1.0f / float(size - 1);
        data->insert(data->end(), {std::sqrt(r * s) * 0.9f + 0.05f * b * s, (g * s) * (g * s), 1 - b * s * 0.7f, 1});
      }
  return {size, data};
}

TEST_F(GpuImageRendererTest, PointwiseOperationsMatchTheReference) {
  const Image picture = gpuImageTestPicture();
  const float inf = std::numeric_limits<float>::infinity();
  const Image cases[] = {
      picture.applyingColorMatrix(
          ColorMatrix{{0.5f, 0.2f, 0, 0}, {0, 1, 0.3f, 0}, {-0.1f, 0, 2, 0}, {0, 0, 0, 0.5f}, {0.1f, -0.05f, 0, 0.2f}}),
      picture.clampingComponents({0, 0, 0, -inf}, {1, 1, 1, inf}),
      picture.applyingGamma(2.2f),
      picture.mixing(picture.applyingGamma(0.5f), 0.3f),
      *picture.applyingColorCube(gpuImageCube(17)),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    expectMatchesReference(cases[i], 1e-5f);
  }
}

TEST_F(GpuImageRendererTest, ColourMatchesMatchTheReference) {
  const struct {
    std::string_view from;
    std::string_view to;
    float low, high;
  } cases[] = {
      {kCGColorSpaceSRGB, kCGColorSpaceExtendedLinearSRGB, -0.2f, 1.3f},
      {kCGColorSpaceExtendedLinearSRGB, kCGColorSpaceITUR_2020, -0.2f, 1.3f},
      {kCGColorSpaceITUR_2100_PQ, kCGColorSpaceExtendedLinearITUR_2020, 0, 1},
      {kCGColorSpaceExtendedLinearITUR_2020, kCGColorSpaceITUR_2100_PQ, 0, 4},
      {kCGColorSpaceITUR_2100_HLG, kCGColorSpaceExtendedLinearDisplayP3, 0, 1},
      {kCGColorSpaceExtendedLinearITUR_2020, kCGColorSpaceITUR_2100_HLG, 0, 4},
      {kCGColorSpaceDCIP3, kCGColorSpaceDisplayP3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + std::string(c.to));
    expectMatchesReference(
        *gpuImageTestPicture(gpuImageNamed(c.from), c.low, c.high).matchingColorSpace(gpuImageNamed(c.to)), 2e-4f);
  }
}

TEST_F(GpuImageRendererTest, IccSpaceMatchesTheReference) {
  const auto bytes = qel::test::bentCurveRGBProfile({{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}}, 64);
  ASSERT_FALSE(bytes.empty());
  const auto space = ColorSpace::fromICCProfile(bytes);
  ASSERT_TRUE(space.has_value());
  const Image picture = gpuImageTestPicture(*space, 0, 1);
  expectMatchesReference(*picture.matchingColorSpace(gpuImageNamed(kCGColorSpaceITUR_2020)), 2e-4f);
  expectMatchesReference(*gpuImageTestPicture(ColorSpace::sRGB(), 0, 1).matchingColorSpace(*space), 2e-4f);
}

TEST_F(GpuImageRendererTest, ResamplingMatchesTheReference) {
  const Image picture = gpuImageTestPicture();
  const Image cases[] = {
      *picture.cropped(5, 3, 40, 20),
      picture.flippedVertically(),
      *picture.resampled({0, 0, 64, 36}, 32, 18),
      *picture.resampled({0, 0, 64, 36}, 96, 54),
      *picture.resampled({6.5, 1.25, 51.5, 30.1}, 20, 17),
      *picture.resampled({0, 0, 64, 36}, 7, 5, ImageFilter::nearest),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    expectMatchesReference(cases[i], 1e-5f);
  }
}

TEST_F(GpuImageRendererTest, ToneMapsMatchTheReference) {
  auto curve =
      std::make_shared<ToneCurve>(ToneCurve{[](double nits, double peak) { return std::min(nits * 0.5, peak); },
                                            "test/image_tone_curve.glsl", "qelTestHalvingToneCurve"});
  const Image pq = gpuImageTestPicture(gpuImageNamed(kCGColorSpaceITUR_2100_PQ), 0, 1);
  expectMatchesReference(*pq.toneMappedToSDR(curve, 1000), 2e-4f);
  const Image linear = gpuImageTestPicture(gpuImageNamed(kCGColorSpaceExtendedLinearSRGB), 0, 3);
  expectMatchesReference(*linear.toneMappedToSDRHeadroom(curve, 3), 1e-5f);
}

TEST_F(GpuImageRendererTest, PixelBufferSourcesMatchTheReference) {
  for (const FourCharCode code :
       {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_422YpCbCr10BiPlanarFullRange,
        kCVPixelFormatType_32BGRA, kCVPixelFormatType_64RGBAHalf, kCVPixelFormatType_ARGB2101010LEPacked}) {
    SCOPED_TRACE(fourCCText(code));
    auto buffer = *PixelBuffer::create(code, 64, 36);
    for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
      for (int y = 0; y < buffer->planeHeight(plane); ++y) {
        auto row = buffer->row(plane, y);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::uint8_t(i * 13 + std::size_t(y) * 7 + plane * 50);
      }
    }
    if (code == kCVPixelFormatType_64RGBAHalf) {
      for (int y = 0; y < 36; ++y) {
        auto row = buffer->row(0, y);
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
          const std::uint16_t half = gpu::floatToHalf(float(i % 97) / 50.0f - 0.3f);
          row[i] = std::uint8_t(half & 0xFF);
          row[i + 1] = std::uint8_t(half >> 8);
        }
      }
    }
    buffer->attachments().set(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020));
    expectMatchesReference(*Image::fromPixelBuffer(buffer, ColorSpace::sRGB()), 1e-5f);
  }
}

TEST_F(GpuImageRendererTest, OutputsAgreeWithTheReference) {
  const Image picture = gpuImageTestPicture(gpuImageNamed(kCGColorSpaceExtendedLinearSRGB));
  auto cpuBuffer = *PixelBuffer::create(kCVPixelFormatType_32BGRA, 64, 36);
  auto gpuBuffer = *PixelBuffer::create(kCVPixelFormatType_32BGRA, 64, 36);
  ASSERT_TRUE(CpuImageRenderer::renderToPixelBuffer(picture, *cpuBuffer, ColorSpace::sRGB()));
  ASSERT_TRUE(renderer_->renderToPixelBuffer(picture, *gpuBuffer, ColorSpace::sRGB()).has_value());
  int differences = 0;
  for (int y = 0; y < 36; ++y) {
    const auto a = cpuBuffer->row(0, y);
    const auto b = gpuBuffer->row(0, y);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_LE(std::abs(int(a[i]) - int(b[i])), 1);
      differences += a[i] != b[i];
    }
  }
  EXPECT_LT(differences, 20);  // only where a value lies on a rounding edge

  const auto rgba = renderer_->renderToRgba8(picture);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->colorSpace(), ColorSpace::sRGB());
  auto wrong = *PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 36);
  EXPECT_FALSE(renderer_->renderToPixelBuffer(picture, *wrong, ColorSpace::sRGB()).has_value());
}

TEST_F(GpuImageRendererTest, WorkerQueueRendersForSeveralThreads) {
  auto worker = gpu::GpuCommandQueue::createWorker("qel.test.image-worker", &context());
  ASSERT_TRUE(worker.has_value()) << worker.error().message();
  auto renderer = GpuImageRenderer::create(*worker);
  ASSERT_TRUE(renderer.has_value());
  const Image image = *gpuImageTestPicture().applyingGamma(1.5f).resampled({0, 0, 64, 36}, 40, 30);
  const auto reference = CpuImageRenderer::render(image);
  std::vector<std::thread> threads;
  std::atomic<int> matching{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      const auto rendered = (*renderer)->render(image);
      if (!rendered) return;
      bool same = true;
      for (std::size_t i = 0; i < rendered->samples().size(); ++i) {
        same = same && std::abs(rendered->samples()[i] - reference->samples()[i]) <= 1e-5f;
      }
      if (same) ++matching;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matching.load(), 3);
}

}  // namespace
}  // namespace qel::platform::image
