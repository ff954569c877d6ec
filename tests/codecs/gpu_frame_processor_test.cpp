#include "codecs/gpu_frame_processor.hpp"

#include <gtest/gtest.h>

#include <random>

#include "codecs/frame_conversion_fast_path.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::codecs {
namespace {

using platform::fourCC;
using platform::FourCharCode;
namespace att = platform;

std::mt19937& pictureRng() {
  static std::mt19937 generator(7);
  return generator;
}

// A buffer of random samples (10-bit samples in the high bits, halves in 0...1).
PixelBufferRef randomBuffer(FourCharCode code, int width, int height) {
  auto made = platform::PixelBuffer::create(code, width, height);
  EXPECT_TRUE(made);
  auto buffer = *made;
  const auto& info = buffer->formatInfo();
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      auto row = buffer->row(plane, y);
      if (info.storage == platform::SampleStorage::high10In16) {
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
          platform::storeHigh10(&row[i], static_cast<std::uint16_t>(pictureRng()() % 1024));
        }
      } else if (info.storage == platform::SampleStorage::float16) {
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
          const auto half = platform::gpu::floatToHalf(static_cast<float>(pictureRng()() % 1000) / 999.0f);
          row[i] = static_cast<std::uint8_t>(half & 0xFF);
          row[i + 1] = static_cast<std::uint8_t>(half >> 8);
        }
      } else {
        for (auto& byte : row) byte = static_cast<std::uint8_t>(pictureRng()());
      }
    }
  }
  return buffer;
}

// A code from text at run time (fourCC itself is consteval).
FourCharCode code(std::string_view text) {
  return (FourCharCode{static_cast<std::uint8_t>(text[0])} << 24) |
         (FourCharCode{static_cast<std::uint8_t>(text[1])} << 16) |
         (FourCharCode{static_cast<std::uint8_t>(text[2])} << 8) | FourCharCode{static_cast<std::uint8_t>(text[3])};
}

bool samePixels(const platform::PixelBuffer& a, const platform::PixelBuffer& b) {
  if (a.pixelFormat() != b.pixelFormat() || a.width() != b.width() || a.height() != b.height()) return false;
  for (std::size_t plane = 0; plane < a.planeCount(); ++plane) {
    for (int y = 0; y < a.planeHeight(plane); ++y) {
      const auto ra = a.row(plane, y), rb = b.row(plane, y);
      if (!std::equal(ra.begin(), ra.end(), rb.begin(), rb.end())) return false;
    }
  }
  return true;
}

class GpuFrameProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cpu_ = std::move(*GpuFrameProcessor::create(
        {.backend = GpuFrameProcessor::Backend::cpu, .pools = nullptr, .rgb10Copy = std::nullopt}));
  }
  static void TearDownTestSuite() { cpu_.reset(); }
  GpuFrameProcessor& cpu() { return *cpu_; }
  static inline std::unique_ptr<GpuFrameProcessor> cpu_;
};

// ---- The CPU fast paths give the reference's outputs ----

TEST_F(GpuFrameProcessorTest, FastPathsMatchTheReferenceKernels) {
  const char* codes[] = {"420v", "420f", "422v", "444f", "x420", "xf22", "x444", "BGRA"};
  const char* targets[] = {"420v", "xf20", "x422", "444v", "422f", "xf44"};
  auto reference = makeReferenceFrameKernels();
  for (const char* from : codes) {
    for (const char* to : targets) {
      const auto source = randomBuffer(code(from), 24, 8);
      const bool rgb = std::string_view(from) == "BGRA";
      const auto fast = rgb ? cpu().convertRGB(source, code(to), core::VTMatrixCoefficients::bt2020nc)
                            : cpu().convert(source, code(to));
      ASSERT_NE(fast, nullptr) << from << " → " << to;
      if (fast == source) continue;
      // The same conversion through the reference kernel.
      const auto sourceLayout = GpuFrameProcessor::yuvLayout(source->pixelFormat()).value_or(YuvLayout{8, true, 1, 1});
      const auto targetLayout = *GpuFrameProcessor::yuvLayout(code(to));
      if (!rgb && sourceLayout == targetLayout) continue;  // a plane copy
      ConversionParams p{sourceLayout.bitDepth,
                         sourceLayout.fullRange,
                         sourceLayout.horizontal,
                         sourceLayout.vertical,
                         targetLayout.bitDepth,
                         targetLayout.fullRange,
                         targetLayout.horizontal,
                         targetLayout.vertical,
                         rgb ? 4u : 0u,
                         0,
                         24,
                         8,
                         rgb ? 2u : 0u,
                         24,
                         8,
                         0};
      auto slow = *platform::PixelBuffer::create(code(to), 24, 8);
      ConvertedPlanes planes;
      KernelImage t0, t1;
      if (rgb) {
        t0 = KernelImage::makeCodes(TexelKind::unorm8, 24, 8, 4);
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 24; ++x) {
            for (int c = 0; c < 4; ++c) t0.codes[(y * 24 + x) * 4 + c] = source->row(0, y)[4 * x + (c < 3 ? 2 - c : 3)];
          }
        }
      } else {
        for (std::size_t plane = 0; plane < 2; ++plane) {
          const bool ten = sourceLayout.bitDepth == 10;
          KernelImage image =
              KernelImage::makeCodes(ten ? TexelKind::unorm16 : TexelKind::unorm8, source->planeWidth(plane),
                                     source->planeHeight(plane), plane == 0 ? 1 : 2);
          std::size_t i = 0;
          for (int y = 0; y < source->planeHeight(plane); ++y) {
            const auto row = source->row(plane, y);
            for (std::size_t b = 0; b < row.size(); b += ten ? 2 : 1) {
              image.codes[i++] = ten ? static_cast<std::uint16_t>(row[b] | (row[b + 1] << 8)) : row[b];
            }
          }
          (plane == 0 ? t0 : t1) = std::move(image);
        }
      }
      convertSamplesReference(p, {&t0, rgb ? nullptr : &t1, {}}, planes);
      std::size_t i = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 24; ++x) {
          const auto code =
              targetLayout.bitDepth == 10 ? platform::loadHigh10(&fast->row(0, y)[2 * x]) : fast->row(0, y)[x];
          ASSERT_EQ(code, planes.luma[i++]) << from << " → " << to << " luma " << x << "," << y;
        }
      }
      i = 0;
      for (int y = 0; y < planes.chromaHeight; ++y) {
        for (int x = 0; x < planes.chromaWidth * 2; ++x) {
          const auto code =
              targetLayout.bitDepth == 10 ? platform::loadHigh10(&fast->row(1, y)[2 * x]) : fast->row(1, y)[x];
          ASSERT_EQ(code, planes.chroma[i++]) << from << " → " << to << " chroma " << x << "," << y;
        }
      }
    }
  }
}

// ---- Conversion rules ----

TEST_F(GpuFrameProcessorTest, SameFormatAndRangeReturnsTheSourceItself) {
  const auto source = randomBuffer(fourCC("420v"), 16, 8);
  EXPECT_EQ(cpu().convert(source, fourCC("420v")), source);
  const auto relabelled = cpu().convert(source, fourCC("420f"), core::SignalRange::full);
  ASSERT_NE(relabelled, nullptr);
  EXPECT_TRUE(samePixels(*relabelled, *([&] {
    auto copy = *platform::PixelBuffer::create(fourCC("420f"), 16, 8);
    for (std::size_t plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < copy->planeHeight(plane); ++y) {
        std::copy_n(source->row(plane, y).begin(), source->row(plane, y).size(), copy->row(plane, y).begin());
      }
    }
    return copy;
  }())));
  // Read as full range, the kernel runs and writes video range.
  const auto reread = cpu().convert(source, fourCC("420v"), core::SignalRange::full);
  ASSERT_NE(reread, nullptr);
  EXPECT_NE(reread, source);
  EXPECT_EQ(reread->pixelFormat(), fourCC("420v"));
}

TEST_F(GpuFrameProcessorTest, RefusesWhatDoesNotFit) {
  auto interlaced = randomBuffer(fourCC("422v"), 16, 8);
  interlaced->attachments().set(att::kCVImageBufferFieldCountKey, 2.0);
  EXPECT_EQ(cpu().convert(interlaced, fourCC("420v")), nullptr);
  auto interlaced420 = randomBuffer(fourCC("420v"), 16, 8);
  interlaced420->attachments().set(att::kCVImageBufferFieldCountKey, 2.0);
  EXPECT_EQ(cpu().convert(interlaced420, fourCC("422v")), nullptr);
  EXPECT_NE(cpu().convert(interlaced420, fourCC("x420")), nullptr);

  EXPECT_EQ(cpu().convert(randomBuffer(fourCC("444v"), 19, 4), fourCC("420v")), nullptr);
  EXPECT_NE(cpu().convert(randomBuffer(fourCC("444v"), 19, 4), fourCC("x444")), nullptr);
  EXPECT_EQ(cpu().convert(randomBuffer(fourCC("BGRA"), 16, 8), fourCC("420v")), nullptr);
  EXPECT_EQ(cpu().convert(randomBuffer(fourCC("420v"), 16, 8), fourCC("BGRA")), nullptr);
  EXPECT_EQ(cpu().convertRGB(randomBuffer(fourCC("BGRA"), 16, 8), fourCC("420v"), core::VTMatrixCoefficients::bt709, 16,
                             8, randomBuffer(fourCC("RGhA"), 4, 4)),
            nullptr);
}

TEST_F(GpuFrameProcessorTest, ConversionsTagChromaSitingAndMatrix) {
  auto source = randomBuffer(fourCC("RGhA"), 32, 16);
  source->attachments().set(att::kCVImageBufferTransferFunctionKey,
                            std::string(att::kCVImageBufferTransferFunction_ITU_R_709_2));
  const auto half = cpu().convertRGB(source, fourCC("420v"), core::VTMatrixCoefficients::bt601, 16, 8);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->width(), 16);
  EXPECT_EQ(half->attachments().text(att::kCVImageBufferChromaLocationTopFieldKey),
            std::string(att::kCVImageBufferChromaLocation_Left));
  EXPECT_EQ(half->attachments().text(att::kCVImageBufferChromaLocationBottomFieldKey),
            std::string(att::kCVImageBufferChromaLocation_Left));
  EXPECT_EQ(half->attachments().text(att::kCVImageBufferYCbCrMatrixKey),
            std::string(att::kCVImageBufferYCbCrMatrix_ITU_R_601_4));
  EXPECT_EQ(half->attachments().text(att::kCVImageBufferTransferFunctionKey),
            std::string(att::kCVImageBufferTransferFunction_ITU_R_709_2));

  auto sited = randomBuffer(fourCC("422v"), 16, 8);
  sited->attachments().set(att::kCVImageBufferChromaLocationTopFieldKey,
                           std::string(att::kCVImageBufferChromaLocation_Top));
  const auto vertical = cpu().convert(sited, fourCC("420v"));
  ASSERT_NE(vertical, nullptr);
  EXPECT_EQ(vertical->attachments().text(att::kCVImageBufferChromaLocationTopFieldKey),
            std::string(att::kCVImageBufferChromaLocation_Center));
  EXPECT_EQ(vertical->attachments().text(att::kCVImageBufferChromaLocationBottomFieldKey),
            std::string(att::kCVImageBufferChromaLocation_Left));
}

TEST_F(GpuFrameProcessorTest, Rgb10UnpacksTheSameWayThroughBothPaths) {
  auto copying = std::move(
      *GpuFrameProcessor::create({.backend = GpuFrameProcessor::Backend::cpu, .pools = nullptr, .rgb10Copy = true}));
  auto surface = std::move(
      *GpuFrameProcessor::create({.backend = GpuFrameProcessor::Backend::cpu, .pools = nullptr, .rgb10Copy = false}));
  EXPECT_FALSE(copying->usesRgb10SurfacePath());
  EXPECT_TRUE(surface->usesRgb10SurfacePath());
  const auto source = randomBuffer(fourCC("l10r"), 12, 6);
  const auto a = copying->unpackRGB10(source), b = surface->unpackRGB10(source);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixelFormat(), fourCC("RGhA"));
  EXPECT_TRUE(samePixels(*a, *b));
  // At the source size 'l10r' is read as bytes; smaller, it is unpacked and resampled.
  EXPECT_NE(copying->convertRGB(source, fourCC("420v"), core::VTMatrixCoefficients::bt709), nullptr);
  EXPECT_NE(copying->convertRGB(source, fourCC("420v"), core::VTMatrixCoefficients::bt709, 6, 4), nullptr);
}

// ---- Scaling ----

TEST_F(GpuFrameProcessorTest, ScalingChoosesItsOutputAndRefusesWhatDoesNotFit) {
  const auto source = randomBuffer(fourCC("x422"), 48, 24);
  EXPECT_EQ(cpu().scale(source, 48, 24), nullptr);
  const auto reduced = cpu().scale(source, 24, 12, fourCC("420f"));
  ASSERT_NE(reduced, nullptr);
  EXPECT_EQ(reduced->pixelFormat(), fourCC("x420"));
  const auto enlarged = cpu().scale(source, 96, 48, fourCC("420f"));
  ASSERT_NE(enlarged, nullptr);
  EXPECT_EQ(enlarged->pixelFormat(), fourCC("x422"));
  EXPECT_EQ(cpu().scale(randomBuffer(fourCC("420v"), 48, 24), 21, 12), nullptr);

  auto interlaced = randomBuffer(fourCC("420v"), 48, 24);
  interlaced->attachments().set(att::kCVImageBufferFieldCountKey, 2.0);
  EXPECT_NE(cpu().scale(interlaced, 32, 24), nullptr);
  EXPECT_EQ(cpu().scale(interlaced, 32, 16), nullptr);

  const auto encoded = cpu().encodeConversion(source, 24, 12, fourCC("420v"));
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(encoded->pixelFormat(), fourCC("420v"));
  EXPECT_EQ(encoded->width(), 24);
}

TEST_F(GpuFrameProcessorTest, ReductionsMarkLeftSitedChroma) {
  struct Case {
    std::string_view siting;
    int height;
    std::string_view expected;
  };
  const Case cases[] = {
      {att::kCVImageBufferChromaLocation_Center, 24, att::kCVImageBufferChromaLocation_Left},
      {att::kCVImageBufferChromaLocation_Top, 24, att::kCVImageBufferChromaLocation_TopLeft},
      {att::kCVImageBufferChromaLocation_Top, 12, att::kCVImageBufferChromaLocation_Left},
  };
  for (const auto& c : cases) {
    auto source = randomBuffer(fourCC("422v"), 48, 24);
    source->attachments().set(att::kCVImageBufferChromaLocationTopFieldKey, std::string(c.siting));
    source->attachments().set(att::kCVImageBufferChromaLocationBottomFieldKey, std::string(c.siting));
    const auto reduced = cpu().scale(source, 32, c.height);
    ASSERT_NE(reduced, nullptr);
    EXPECT_EQ(reduced->attachments().text(att::kCVImageBufferChromaLocationTopFieldKey), std::string(c.expected));
    EXPECT_EQ(reduced->attachments().text(att::kCVImageBufferChromaLocationBottomFieldKey), std::string(c.expected));
  }
}

TEST(GpuFrameProcessorAxisTest, AxesPlaceDestinationSamplesOnTheSourceGrid) {
  const auto luma = GpuFrameProcessor::resampleAxis(1920, 960, 1920, 1, 1, 0, 0);
  EXPECT_FLOAT_EQ(luma.scale, 2.0f);
  EXPECT_FLOAT_EQ(luma.offset, 0.5f);
  EXPECT_EQ(luma.limit, 1919);
  // A 4:2:0 source sited Left (0, 0.5) reduced 2:1 to 4:2:0.
  const auto across = GpuFrameProcessor::resampleAxis(1920, 960, 960, 2, 2, 0, 0);
  EXPECT_FLOAT_EQ(across.scale, 2.0f);
  EXPECT_FLOAT_EQ(across.offset, 0.25f);
  const auto down = GpuFrameProcessor::resampleAxis(1080, 540, 540, 2, 2, 0.5, 0.5);
  EXPECT_FLOAT_EQ(down.scale, 2.0f);
  EXPECT_FLOAT_EQ(down.offset, 0.5f);
  const auto unchanged = GpuFrameProcessor::resampleAxis(1920, 1920, 1920, 1, 1, 0, 0);
  EXPECT_FLOAT_EQ(unchanged.scale, 1.0f);
  EXPECT_FLOAT_EQ(unchanged.offset, 0.0f);
}

// ---- GL and CPU give the same pictures ----

TEST_F(GpuFrameProcessorTest, GlAndCpuProcessorsAgree) {
  auto gl = GpuFrameProcessor::create(
      {.backend = GpuFrameProcessor::Backend::gpu, .pools = nullptr, .rgb10Copy = std::nullopt});
  if (!gl) {
    if (platform::gpu::testing::gpuRequired()) FAIL() << gl.error().description();
    GTEST_SKIP() << "no GL: " << gl.error().description();
  }
  EXPECT_TRUE((*gl)->usesGpu());
  const auto x422 = randomBuffer(fourCC("x422"), 24, 12);
  const auto bgra = randomBuffer(fourCC("BGRA"), 24, 12);
  const auto rgha = randomBuffer(fourCC("RGhA"), 24, 12);
  const auto v210 = randomBuffer(fourCC("v210"), 24, 12);
  const std::pair<PixelBufferRef, PixelBufferRef> pairs[] = {
      {(*gl)->convert(x422, fourCC("420v")), cpu().convert(x422, fourCC("420v"))},
      {(*gl)->convert(v210, fourCC("x420")), cpu().convert(v210, fourCC("x420"))},
      {(*gl)->convertRGB(bgra, fourCC("420v"), core::VTMatrixCoefficients::bt709),
       cpu().convertRGB(bgra, fourCC("420v"), core::VTMatrixCoefficients::bt709)},
      {(*gl)->convertRGB(rgha, fourCC("x422"), core::VTMatrixCoefficients::bt2020nc, 12, 6),
       cpu().convertRGB(rgha, fourCC("x422"), core::VTMatrixCoefficients::bt2020nc, 12, 6)},
      {(*gl)->scale(x422, 16, 8, fourCC("420v")), cpu().scale(x422, 16, 8, fourCC("420v"))},
      {(*gl)->scale(bgra, 40, 20), cpu().scale(bgra, 40, 20)},
  };
  int n = 0;
  for (const auto& [a, b] : pairs) {
    ASSERT_TRUE(a && b) << n;
    EXPECT_TRUE(samePixels(*a, *b)) << n;
    ++n;
  }
}

TEST(GpuFrameProcessorSharedTest, TheSharedProcessorAlwaysExists) {
  auto& shared = GpuFrameProcessor::shared();
  EXPECT_EQ(&shared, &GpuFrameProcessor::shared());
  EXPECT_NE(shared.convertTo420v(randomBuffer(fourCC("x420"), 8, 4)), nullptr);
}

TEST(GpuProcessorErrorTest, DescriptionsAreFixedTexts) {
  EXPECT_EQ((GpuProcessorError{GpuProcessorErrorKind::shaderNotFound, "resample"}.description()),
            "Shader 'resample' not found");
  EXPECT_EQ((GpuProcessorError{GpuProcessorErrorKind::failedToCreateCommandQueue, {}}.description()),
            "Failed to create Metal command queue");
}

}  // namespace
}  // namespace qel::codecs
