// The managed colour kernels on the GPU (Mesa's software renderer in CI)
// against their CPU reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "color/gpu/bt2390_tone_map.hpp"
#include "managed_colour_test_material.hpp"
#include "media/managed_colour_reference.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::media {
namespace {

namespace p = platform;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using managed_colour_testing::managedColourSource;
using managed_colour_testing::managedColourWorstDeviation;

class ManagedColourGpuTest : public p::gpu::testing::GpuTest {
 protected:
  static void TearDownTestSuite() {
    processor_.reset();
    GpuTest::TearDownTestSuite();
  }

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!processor_) {
      // Shares this context's objects, as the renderer's would be shared.
      auto made = ManagedVideoFrameProcessor::create({&context(), nullptr, nullptr});
      ASSERT_TRUE(made.has_value()) << made.error().description();
      processor_ = *made;
    }
  }

  // Renders on the GPU and through the reference with the same parameters;
  // returns the worst deviation in tolerance units (1 = at the limit).
  double renderAgainstReference(const PixelBufferRef& source, const VideoColorContract& from,
                                const VideoColorContract& to, const color::VideoProcessingSettings& settings,
                                bool grade, int width, int height, int factorX = 1, int factorY = 1,
                                bool expectChroma = false) {
    auto frames = processor_->renderManaged(source, from, to, settings, grade, width, height, factorX, factorY);
    EXPECT_TRUE(frames.has_value()) << frames.error().description();
    if (!frames) return 1e9;
    auto params = processor_->makeParams(*source, *source, from, to, settings, grade);
    const auto expected = ManagedColourReference::render(
        *params, *source, grade && settings.lut ? &*settings.lut : nullptr, width, height, factorX, factorY);
    auto frame = frames->frame->pixels();
    EXPECT_TRUE(frame.has_value());
    std::string where;
    double worst = managedColourWorstDeviation(**frame, expected.frame, &where);
    EXPECT_LE(worst, 1.0) << "frame at " << where;
    EXPECT_EQ(frames->chroma != nullptr, expectChroma);
    EXPECT_EQ(expected.chroma.has_value(), expectChroma);
    if (frames->chroma && expected.chroma) {
      auto chroma = frames->chroma->pixels();
      EXPECT_EQ((*chroma)->width(), width / factorX);
      EXPECT_EQ((*chroma)->height(), height / factorY);
      const double chromaWorst = managedColourWorstDeviation(**chroma, *expected.chroma, &where);
      EXPECT_LE(chromaWorst, 1.0) << "chroma at " << where;
      worst = std::max(worst, chromaWorst);
    }
    return worst;
  }

  static inline std::shared_ptr<ManagedVideoFrameProcessor> processor_;
};

VideoColorContract managedGpuContract(VTColorPrimaries primaries, VTTransferFunction transfer,
                                      VTMatrixCoefficients matrix = VTMatrixCoefficients::bt709,
                                      SignalRange range = SignalRange::video) {
  return {primaries, transfer, matrix, range};
}

color::VideoProcessingSettings managedGpuSettings() {
  color::VideoProcessingSettings settings;
  settings.hdrToSDR = color::HDRToSDRPolicy::bt2390(1000.0f);
  return settings;
}

// Every source transfer against every target transfer (tone mapping where
// HDR meets SDR), across primaries and matrices.
TEST_F(ManagedColourGpuTest, EveryTransferPairMatchesTheReference) {
  const auto source = managedColourSource(p::fourCC("x422"), 64, 36, 7);
  const auto settings = managedGpuSettings();
  for (int from = 0; from < 6; ++from) {
    for (int to = 0; to < 6; ++to) {
      SCOPED_TRACE(testing::Message() << "transfer " << from << " -> " << to);
      const auto sourceContract = managedGpuContract(
          from % 2 ? VTColorPrimaries::bt2020 : VTColorPrimaries::bt709, static_cast<VTTransferFunction>(from),
          from % 3 == 0 ? VTMatrixCoefficients::bt2020nc : VTMatrixCoefficients::bt709);
      const auto target = managedGpuContract(to % 2 ? VTColorPrimaries::displayP3 : VTColorPrimaries::bt709,
                                             static_cast<VTTransferFunction>(to));
      renderAgainstReference(source, sourceContract, target, settings, false, 64, 36);
    }
  }
}

// Every source format of the plane table, in video and full range.
TEST_F(ManagedColourGpuTest, EverySourceFormatAndRangeMatchesTheReference) {
  const p::FourCharCode formats[] = {p::fourCC("420v"), p::fourCC("420f"), p::fourCC("422v"), p::fourCC("422f"),
                                     p::fourCC("444v"), p::fourCC("444f"), p::fourCC("x420"), p::fourCC("xf20"),
                                     p::fourCC("x422"), p::fourCC("xf22"), p::fourCC("x444"), p::fourCC("xf44"),
                                     p::fourCC("BGRA"), p::fourCC("RGhA")};
  int index = 0;
  for (const p::FourCharCode format : formats) {
    const std::string name = p::fourCCText(format);
    for (SignalRange range : {SignalRange::video, SignalRange::full}) {
      SCOPED_TRACE(testing::Message() << name << (range == SignalRange::full ? " full" : " video"));
      const auto source = managedColourSource(format, 64, 36, static_cast<std::uint32_t>(index));
      const auto sourceContract =
          managedGpuContract(VTColorPrimaries::bt709, static_cast<VTTransferFunction>(index % 6),
                             static_cast<VTMatrixCoefficients>(index % 3), range);
      const auto target =
          managedGpuContract(VTColorPrimaries::bt2020, static_cast<VTTransferFunction>((index + 2) % 6));
      renderAgainstReference(source, sourceContract, target, managedGpuSettings(), false, 64, 36);
      ++index;
    }
  }
}

// Each chroma siting the frame-conversion service reads, on 4:2:0.
TEST_F(ManagedColourGpuTest, EveryChromaSitingMatchesTheReference) {
  const std::string_view sitings[] = {
      p::kCVImageBufferChromaLocation_Center, p::kCVImageBufferChromaLocation_TopLeft,
      p::kCVImageBufferChromaLocation_Top,    p::kCVImageBufferChromaLocation_BottomLeft,
      p::kCVImageBufferChromaLocation_Bottom, p::kCVImageBufferChromaLocation_Left};
  for (auto siting : sitings) {
    SCOPED_TRACE(siting);
    const auto source = managedColourSource(p::fourCC("420v"), 64, 36, 3);
    source->attachments().set(p::kCVImageBufferChromaLocationTopFieldKey, std::string(siting));
    auto params = processor_->makeParams(
        *source, *source, managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709),
        managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::srgb), managedGpuSettings(), false);
    ASSERT_TRUE(params.has_value());
    const auto expected = codecs::GpuFrameProcessor::chromaSiting(*source);
    EXPECT_EQ(params->siteX, expected.x);
    EXPECT_EQ(params->siteY, expected.y);
    renderAgainstReference(source, managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709),
                           managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::srgb), managedGpuSettings(),
                           false, 64, 36);
  }
}

// Reduction goes through linearize and the separable filter (one smaller
// dimension suffices); the chroma frame is half size for (2, 2) and absent
// for (1, 1). Enlargement is one pass with no chroma frame.
TEST_F(ManagedColourGpuTest, ReductionAndEnlargementMatchTheReference) {
  struct Case {
    int sourceWidth, sourceHeight, width, height, factorX, factorY;
    bool chroma;
  };
  const Case cases[] = {
      {96, 54, 48, 26, 2, 2, true},   // both smaller
      {96, 54, 96, 26, 2, 2, true},   // only the height smaller
      {96, 54, 48, 54, 2, 1, true},   // only the width smaller, 4:2:2 target
      {96, 54, 48, 26, 1, 1, false},  // reduced, 4:4:4 target
      {64, 36, 96, 54, 2, 2, false},  // enlarged: one pass, no chroma frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.width << "x" << c.height
                                    << " factors " << c.factorX << "," << c.factorY);
    const auto source = managedColourSource(p::fourCC("x420"), c.sourceWidth, c.sourceHeight, 11);
    renderAgainstReference(
        source, managedGpuContract(VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc),
        managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709), managedGpuSettings(), false, c.width,
        c.height, c.factorX, c.factorY, c.chroma);
  }
}

// A grade: CDL and a 17-point LUT on the GPU against the landed grade.
TEST_F(ManagedColourGpuTest, GradeMatchesTheReference) {
  auto settings = managedGpuSettings();
  settings.cdl = color::VideoCDL{{1.1f, 0.9f, 1.0f}, {0.02f, -0.01f, 0.0f}, {1.2f, 1.0f, 0.8f}, 0.7f};
  color::CubeLUT lut;
  lut.size = 17;
  lut.domainMin = {-0.1f, 0.0f, 0.0f};
  lut.domainMax = {1.1f, 1.0f, 1.0f};
  std::vector<float> samples;
  for (int b = 0; b < 17; ++b) {
    for (int g = 0; g < 17; ++g) {
      for (int r = 0; r < 17; ++r) {
        samples.insert(samples.end(), {std::sqrt(r / 16.0f), g / 16.0f * 0.9f + 0.05f, 1.0f - b / 16.0f, 1.0f});
      }
    }
  }
  lut.data = color::CubeLUTSamples(std::move(samples));
  settings.lut = lut;
  const auto source = managedColourSource(p::fourCC("422v"), 64, 36, 5);
  renderAgainstReference(source, managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709),
                         managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709), settings, true, 64,
                         36);
}

// One flat grey picture in a 4:4:4 full-range format at a given code.
PixelBufferRef managedGpuGrey(int code10) {
  auto buffer = *p::PixelBuffer::create(p::fourCC("xf44"), 8, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      p::storeHigh10(buffer->row(0, y).data() + x * 2, static_cast<std::uint16_t>(code10));
      p::storeHigh10(buffer->row(1, y).data() + x * 4, 512);
      p::storeHigh10(buffer->row(1, y).data() + x * 4 + 2, 512);
    }
  }
  return buffer;
}

float managedGpuFirstRed(const ManagedFrames& frames) {
  auto pixels = frames.frame->pixels();
  return p::gpu::halfToFloat(*reinterpret_cast<const std::uint16_t*>((*pixels)->row(0, 0).data()));
}

double st2084Code(double nits) {
  const double v = std::pow(nits / 10000.0, 0.1593017578125);
  return std::pow((0.8359375 + 18.8515625 * v) / (1.0 + 18.6875 * v), 78.84375);
}

// Numbers from the curves themselves: a PQ grey tone-mapped from a
// 4000-nit peak lands where BT.2390 puts it on a 203-nit SDR white, and an
// HLG target uses system gamma 1.2 at 1000 nits, 1.2 + 0.42 log10 2 at 2000.
TEST_F(ManagedColourGpuTest, PqAndHlgCurvesGiveTheirNumbers) {
  auto settings = managedGpuSettings();
  settings.hdrToSDR = color::HDRToSDRPolicy::bt2390(4000.0f);
  const auto pqSource = managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::pq, VTMatrixCoefficients::bt709,
                                           SignalRange::full);
  const auto bt709Target = managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::bt709);
  for (double nits : {4000.0, 1000.0, 100.0}) {
    SCOPED_TRACE(nits);
    const int code = static_cast<int>(std::floor(st2084Code(nits) * 1023.0 + 0.5));
    const double light = 10000.0 * std::pow(std::max(std::pow(code / 1023.0, 1 / 78.84375) - 0.8359375, 0.0) /
                                                (18.8515625 - 18.6875 * std::pow(code / 1023.0, 1 / 78.84375)),
                                            1 / 0.1593017578125);
    const double mapped = color::BT2390ToneMap::toneMap(light, 4000.0) / 100.0;  // of 203-nit white
    auto frames = processor_->renderManaged(managedGpuGrey(code), pqSource, bt709Target, settings, false, 8, 4, 1, 1);
    ASSERT_TRUE(frames.has_value());
    EXPECT_NEAR(managedGpuFirstRed(*frames), std::pow(mapped, 1 / 2.4), 2e-3);
  }
  EXPECT_NEAR(std::pow(color::BT2390ToneMap::toneMap(4000.0, 4000.0) / 100.0, 1 / 2.4), 1.0, 1e-6)
      << "the source peak maps onto SDR white";

  for (float peak : {1000.0f, 2000.0f}) {
    SCOPED_TRACE(peak);
    const double gamma = peak == 1000.0f ? 1.2 : 1.2 + 0.42 * std::log10(2.0);
    EXPECT_NEAR(ManagedColourReference::hlgGamma(peak), gamma, 1e-6);
    auto hlg = settings;
    hlg.hlgDisplayPeakNits = peak;
    const auto srgbSource = managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::srgb,
                                               VTMatrixCoefficients::bt709, SignalRange::full);
    const auto hlgTarget = managedGpuContract(VTColorPrimaries::bt709, VTTransferFunction::hlg);
    const int code = 700;
    const double c = code / 1023.0;
    const double display = 203.0 * std::pow((c + 0.055) / 1.055, 2.4);  // grey: Yd is the channel itself
    const double scene = display * std::pow(display / peak, (1.0 - gamma) / gamma) / peak;
    const double expected =
        scene <= 1.0 / 12.0 ? std::sqrt(3.0 * scene) : 0.17883277 * std::log(12.0 * scene - 0.28466892) + 0.55991073;
    auto frames = processor_->renderManaged(managedGpuGrey(code), srgbSource, hlgTarget, hlg, false, 8, 4, 1, 1);
    ASSERT_TRUE(frames.has_value());
    EXPECT_NEAR(managedGpuFirstRed(*frames), expected, 2e-3);
  }
}

// Graded playback encodes into the renderer's command buffer, on the
// renderer's thread and context: nothing runs before the renderer commits,
// and the picture's texture is there for the renderer to draw.
TEST_F(ManagedColourGpuTest, GradedPlaybackEncodesIntoTheCallersCommandBuffer) {
  auto queue = p::gpu::GpuCommandQueue::createOnCallingThread(context());
  auto commands = queue->makeCommandBuffer();
  const auto source = managedColourSource(p::fourCC("x420"), 64, 36, 9);
  source->attachments().set(p::kCVImageBufferColorPrimariesKey,
                            std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));
  source->attachments().set(p::kCVImageBufferTransferFunctionKey,
                            std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  source->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_2020));
  color::CubeLUT lut;
  lut.size = 2;
  lut.data = color::CubeLUTSamples(
      {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1});
  auto picture = processor_->gradedPlaybackFrame(source, lut, std::nullopt, 10000000, commands);
  ASSERT_TRUE(picture.has_value()) << picture.error().description();
  EXPECT_EQ(commands->status(), p::gpu::GpuCommandBufferStatus::notCommitted);
  commands->commit();
  commands->waitUntilCompleted();
  ASSERT_EQ(commands->status(), p::gpu::GpuCommandBufferStatus::completed) << commands->error()->message();
  EXPECT_NE((*picture)->texture()->name(), 0u);
  EXPECT_FALSE((*picture)->isReadBack()) << "nothing went through memory";

  // The fallback peak of 1000 nits (10000000 × 0.0001) is what was used.
  const VideoColorContract from{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                SignalRange::video};
  const VideoColorContract to{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                              SignalRange::full};
  auto settings = managedGpuSettings();
  settings.lut = lut;
  auto params = processor_->makeParams(*source, *source, from, to, settings, true);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->hdrPeak, 1000.0f);
  const auto expected = ManagedColourReference::render(*params, *source, &lut, 64, 36, 1, 1);
  auto pixels = (*picture)->pixels();
  ASSERT_TRUE(pixels.has_value());
  EXPECT_LE(managedColourWorstDeviation(**pixels, expected.frame), 1.0);
}

}  // namespace
}  // namespace qel::media
