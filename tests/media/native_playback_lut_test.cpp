#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <variant>

#include "media/native_playback_lut.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/image/color_matching.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::media {
namespace {

using platform::ColorSpace;
namespace CpuImageRenderer = platform::image::CpuImageRenderer;
using platform::image::FloatImage;
using platform::image::FloatPixel;
using platform::image::Image;

// A LUT whose entries are f(coordinate) per channel.
color::CubeLUT nativeLutCube(int size, float (*f)(float), std::array<float, 3> domainMin = {0, 0, 0},
                             std::array<float, 3> domainMax = {1, 1, 1}) {
  color::CubeLUT cube;
  cube.size = size;
  cube.domainMin = domainMin;
  cube.domainMax = domainMax;
  std::vector<float> data;
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r) {
        const float step = 1.0f / float(size - 1);
        data.insert(data.end(), {f(r * step), f(g * step), f(b * step), 1});
      }
  cube.data = color::CubeLUTSamples(std::move(data));
  return cube;
}

float nativeLutIdentity(float v) { return v; }
float nativeLutInvert(float v) { return 1 - v; }

Image nativeLutRow(const std::vector<FloatPixel>& pixels, ColorSpace space) {
  auto picture = FloatImage::create(std::int64_t(pixels.size()), 1, std::move(space));
  for (std::size_t x = 0; x < pixels.size(); ++x) picture->setPixel(int(x), 0, pixels[x]);
  return *Image::fromFloatImage(std::move(*picture));
}

template <class Op>
int nativeLutCountOps(const Image& image) {
  int count = 0;
  for (auto node = image.node(); node; node = node->input) count += std::holds_alternative<Op>(node->operation);
  return count;
}

TEST(NativePlaybackLUT, SignedPowerKeepsTheSign) {
  const Image values = nativeLutRow({{-0.25f, 0.5f, 0, 1}}, NativeGrading::extendedLinearSRGB());
  const auto out = CpuImageRenderer::render(NativeGrading::signedPower(values, 2))->pixel(0, 0);
  EXPECT_NEAR(out[0], -0.0625f, 1e-7f);
  EXPECT_NEAR(out[1], 0.25f, 1e-7f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 1.0f);
}

TEST(NativePlaybackLUT, DomainNormalisationSkippedOrClamped) {
  const NativePlaybackLUT identity(nativeLutCube(2, nativeLutIdentity));
  const Image linear = nativeLutRow({{0.5f, 2.0f, -0.1f, 1}}, NativeGrading::extendedLinearSRGB());

  // With a colour space and the unit domain nothing normalises or clamps
  // before the cube (which still reads its input clamped).
  const auto withSpace = identity.apply(linear, ColorSpace::sRGB());
  ASSERT_TRUE(withSpace.has_value());
  EXPECT_EQ(nativeLutCountOps<platform::image::op::Clamp>(*withSpace), 0);
  EXPECT_EQ(nativeLutCountOps<platform::image::op::Matrix>(*withSpace), 0);

  // Without one: a 1/2.4 power, then clamped into [0, 1].
  const auto withoutSpace = identity.apply(linear, std::nullopt);
  ASSERT_TRUE(withoutSpace.has_value());
  const auto out = CpuImageRenderer::render(*withoutSpace)->pixel(0, 0);
  EXPECT_NEAR(out[0], std::pow(0.5f, 1 / 2.4f), 1e-5f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 0.0f);
}

TEST(NativePlaybackLUT, GradedImageOutlivesTheLUTItCameFrom) {
  // The grader may replace its LUT while a frame graded with the old one is
  // still being rendered.
  std::optional<Image> graded;
  {
    const NativePlaybackLUT lut(nativeLutCube(2, nativeLutInvert));
    graded = lut.apply(nativeLutRow({{0, 1, 0, 1}}, NativeGrading::extendedLinearSRGB()), std::nullopt);
  }
  ASSERT_TRUE(graded.has_value());
  const auto out = CpuImageRenderer::render(*graded)->pixel(0, 0);
  EXPECT_NEAR(out[0], 1.0f, 1e-6f);
  EXPECT_NEAR(out[1], 0.0f, 1e-6f);
}

TEST(NativePlaybackLUT, WideDomainMapsItsEndsOntoTheCube) {
  // Domain -0.1..1.1: the cube's coordinate (not its input value) comes out.
  const NativePlaybackLUT lut(nativeLutCube(3, nativeLutIdentity, {-0.1f, -0.1f, -0.1f}, {1.1f, 1.1f, 1.1f}));
  const Image codes = nativeLutRow({{-0.1f, 1.1f, 0.5f, 1}}, ColorSpace::sRGB());
  const auto working = codes.matchingColorSpace(NativeGrading::extendedLinearSRGB());
  const auto graded = lut.apply(*working, ColorSpace::sRGB());
  ASSERT_TRUE(graded.has_value());
  const auto out = CpuImageRenderer::render(*graded)->pixel(0, 0);
  EXPECT_NEAR(out[0], 0.0f, 1e-5f);
  EXPECT_NEAR(out[1], 1.0f, 1e-5f);
  EXPECT_NEAR(out[2], 0.5f, 1e-5f);
}

std::shared_ptr<platform::PixelBuffer> nativeLutBGRA(platform::Rgba8 colour, std::string_view primaries,
                                                     std::string_view transfer) {
  auto buffer = *platform::PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      std::uint8_t* p = buffer->row(0, y).data() + x * 4;
      p[0] = colour.b;
      p[1] = colour.g;
      p[2] = colour.r;
      p[3] = 255;
    }
  buffer->attachments().set(platform::kCVImageBufferColorPrimariesKey, std::string(primaries));
  buffer->attachments().set(platform::kCVImageBufferTransferFunctionKey, std::string(transfer));
  return buffer;
}

TEST(NativePlaybackOutputGrader, RefusesWithoutLUTOrManagedPath) {
  const auto frame = nativeLutBGRA({10, 20, 30, 255}, platform::kCVImageBufferColorPrimaries_ITU_R_709_2,
                                   platform::kCVImageBufferTransferFunction_ITU_R_709_2);
  const auto unavailable = color::ManagedVideoProcessingError::processingFailed("output LUT is unavailable");

  NativePlaybackOutputGrader withoutManaged{NativePlaybackOutputGrader::ManagedGrade{}};
  withoutManaged.setLUT(nativeLutCube(2, nativeLutIdentity));
  EXPECT_TRUE(withoutManaged.hasLUT());
  EXPECT_EQ(withoutManaged.grade(frame, std::nullopt, std::nullopt).error(), unavailable);

  int managedCalls = 0;
  NativePlaybackOutputGrader grader(
      [&](auto&, auto, auto, const color::CubeLUT&) -> NativePlaybackOutputGrader::GradeResult {
        ++managedCalls;
        return nullptr;
      });
  EXPECT_FALSE(grader.hasLUT());
  EXPECT_EQ(grader.grade(frame, std::nullopt, std::nullopt).error(), unavailable);
  EXPECT_EQ(grader.grade(frame, std::nullopt, std::nullopt).error().description(),
            "Video colour processing failed: output LUT is unavailable");
  EXPECT_EQ(managedCalls, 0);

  grader.setLUT(nativeLutCube(2, nativeLutIdentity));
  const auto shared = grader.lut();
  grader.setLUT(std::nullopt);
  EXPECT_FALSE(grader.hasLUT());
  EXPECT_EQ(shared->cube().size, 2);  // a holder keeps the LUT it took
}

TEST(NativePlaybackOutputGrader, ManagedFirstThenImagePathOnlyForUnambiguousRange) {
  const auto failure = color::ManagedVideoProcessingError::processingFailed("GPU execution");
  auto graded = *platform::PixelBuffer::create(platform::kCVPixelFormatType_64RGBAHalf, 4, 2);
  bool managedFails = true;
  NativePlaybackOutputGrader grader([&](const std::shared_ptr<platform::PixelBuffer>&, std::optional<core::SignalRange>,
                                        std::optional<std::uint32_t>,
                                        const color::CubeLUT& lut) -> NativePlaybackOutputGrader::GradeResult {
    EXPECT_EQ(lut.size, 2);
    if (managedFails) return std::unexpected(failure);
    return graded;
  });
  grader.setLUT(nativeLutCube(2, nativeLutInvert));

  auto frame = *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 4, 2);
  std::ranges::fill(frame->planeBytes(0), 126);
  std::ranges::fill(frame->planeBytes(1), 128);

  // Read as full range against its video-range format: the managed error.
  EXPECT_EQ(grader.grade(frame, core::SignalRange::full, std::nullopt).error(), failure);
  // Read as its format says: the image path grades it into BGRA tagged BT.709.
  for (const auto levels : {std::optional<core::SignalRange>{}, std::optional(core::SignalRange::video)}) {
    const auto fallback = grader.grade(frame, levels, std::nullopt);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ((*fallback)->pixelFormat(), platform::kCVPixelFormatType_32BGRA);
    EXPECT_EQ((*fallback)->attachments().text(platform::kCVImageBufferColorPrimariesKey),
              platform::kCVImageBufferColorPrimaries_ITU_R_709_2);
    EXPECT_EQ((*fallback)->attachments().text(platform::kCVImageBufferTransferFunctionKey),
              platform::kCVImageBufferTransferFunction_ITU_R_709_2);
    EXPECT_FALSE((*fallback)->attachments().contains(platform::kCVImageBufferYCbCrMatrixKey));
  }
  // A frame the image path cannot read keeps the managed error.
  auto packed = *platform::PixelBuffer::create(platform::kCVPixelFormatType_422YpCbCr10, 6, 2);
  EXPECT_EQ(grader.grade(packed, std::nullopt, std::nullopt).error(), failure);

  managedFails = false;
  EXPECT_EQ(*grader.grade(frame, core::SignalRange::full, std::nullopt), graded);
}

TEST(NativePlaybackOutputGrader, BT2020WithBT709TransferIsDecodedRawWithAPure24Power) {
  // No colour space or ICC attachment: the codes are decoded with a pure
  // 2.4 power (not the BT.709 camera curve), moved to BT.709 light, encoded
  // with 1/2.4 for the LUT, and the LUT's output is written unchanged.
  const auto frame = nativeLutBGRA({204, 51, 102, 255}, platform::kCVImageBufferColorPrimaries_ITU_R_2020,
                                   platform::kCVImageBufferTransferFunction_ITU_R_709_2);
  NativePlaybackOutputGrader grader(
      [](auto&, auto, auto, const color::CubeLUT&) -> NativePlaybackOutputGrader::GradeResult {
        return std::unexpected(color::ManagedVideoProcessingError::processingFailed("GPU execution"));
      });
  grader.setLUT(nativeLutCube(2, nativeLutInvert));
  const auto graded = grader.grade(frame, std::nullopt, std::nullopt);
  ASSERT_TRUE(graded.has_value());

  const std::array<float, 3> codes{204 / 255.0f, 51 / 255.0f, 102 / 255.0f};
  const auto matrix =
      platform::image::gamutMatrix(platform::ColorSpacePrimaries::bt2020(), platform::ColorSpacePrimaries::bt709());
  std::array<std::uint8_t, 3> expected{};
  for (int r = 0; r < 3; ++r) {
    double light = 0;
    for (int c = 0; c < 3; ++c) light += matrix[r][c] * std::pow(double(codes[c]), 2.4);
    const double encoded = std::clamp(light < 0 ? -std::pow(-light, 1 / 2.4) : std::pow(light, 1 / 2.4), 0.0, 1.0);
    expected[r] = platform::image::quantizeUnit8(float(1 - encoded));
  }
  const std::uint8_t* p = (*graded)->row(0, 1).data() + 8;
  EXPECT_NEAR(p[2], expected[0], 1);
  EXPECT_NEAR(p[1], expected[1], 1);
  EXPECT_NEAR(p[0], expected[2], 1);
}

TEST(NativePlaybackLUT, GradedImageColourSpaceChoices) {
  const auto detection = [](core::VTColorPrimaries primaries, core::VTTransferFunction transfer, bool assumed) {
    color::VideoColorDetection d;
    d.contract = {primaries, transfer, core::VTMatrixCoefficients::bt709, core::SignalRange::video};
    d.assumedPrimaries = assumed;
    d.assumedTransfer = assumed;
    return d;
  };
  using P = core::VTColorPrimaries;
  using T = core::VTTransferFunction;
  const struct {
    const char* name;
    color::VideoColorDetection detection;
    bool prefers;
    std::string_view expectedName;
  } cases[] = {
      {"nothing signalled", detection(P::bt709, T::bt709, true), false, platform::kCGColorSpaceITUR_709},
      {"BT.709 PQ", detection(P::bt709, T::pq, false), false, platform::kCGColorSpaceITUR_709_PQ},
      {"BT.2020 HLG", detection(P::bt2020, T::hlg, false), false, platform::kCGColorSpaceITUR_2100_HLG},
      {"Display P3 sRGB preferred", detection(P::displayP3, T::srgb, false), true, platform::kCGColorSpaceDisplayP3},
      {"Display P3 sRGB from tags", detection(P::displayP3, T::srgb, false), false, platform::kCGColorSpaceDisplayP3},
      {"BT.709 all round", detection(P::bt709, T::bt709, false), false, platform::kCGColorSpaceITUR_709},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeGrading::colorSpace(c.detection, c.prefers).name, c.expectedName);
  }
  EXPECT_EQ(NativeGrading::defaultColorSpace(), NativeGrading::itur709());
}

TEST(NativePlaybackLUT, GradedImageReturnsTheUngradedInputOnlyWhenAnArgumentWasPassed) {
  color::CubeLUT broken = nativeLutCube(2, nativeLutIdentity);
  broken.size = 3;  // the samples of a 2-point table: no cube can be built
  const NativePlaybackLUT lut(broken);
  const auto frame = nativeLutBGRA({100, 100, 100, 255}, platform::kCVImageBufferColorPrimaries_ITU_R_709_2,
                                   platform::kCVImageBufferTransferFunction_sRGB);
  EXPECT_FALSE(lut.gradedImage(frame, false, std::nullopt).has_value());
  const auto ungraded = lut.gradedImage(frame, false, GradingColorSpaceArgument(std::optional<ColorSpace>()));
  ASSERT_TRUE(ungraded.has_value());
  const auto value = CpuImageRenderer::render(*ungraded)->pixel(0, 0);
  EXPECT_NEAR(value[0], platform::image::decodeChannel(platform::image::CurveKind::srgb, 1, 100 / 255.0f), 1e-5f);
}

}  // namespace
}  // namespace qel::media
