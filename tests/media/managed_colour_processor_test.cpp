// The managed colour processor's rules and its entry points: error order,
// limits, the LUT cache, source colour, and the choice between the cheap
// and the managed paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "color/color_configuration.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "managed_colour_test_material.hpp"
#include "media/managed_video_frame_processor.hpp"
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

const VideoColorContract kProcessorRec709{VTColorPrimaries::bt709, VTTransferFunction::bt709,
                                          VTMatrixCoefficients::bt709, SignalRange::video};
const VideoColorContract kProcessorPQ{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                      SignalRange::video};

class ManagedColourProcessorTest : public p::gpu::testing::GpuTest {
 protected:
  static void TearDownTestSuite() {
    processor_.reset();
    pools_.reset();
    GpuTest::TearDownTestSuite();
  }

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!processor_) {
      // Its own pools, so a test can see whether an 'RGhA' frame was made.
      pools_ = codecs::PixelBufferPoolManager::create(2, 32, nullptr);
      auto made = ManagedVideoFrameProcessor::create({&context(), pools_, nullptr});
      ASSERT_TRUE(made.has_value()) << made.error().description();
      processor_ = *made;
    }
  }

  static bool madeManagedFrame(int width, int height) {
    return pools_->poolInfo({width, height, p::kCVPixelFormatType_64RGBAHalf}).has_value();
  }

  static inline std::shared_ptr<ManagedVideoFrameProcessor> processor_;
  static inline std::shared_ptr<codecs::PixelBufferPoolManager> pools_;
};

PixelBufferRef processorTagged(p::FourCharCode code, int width, int height, const VideoColorContract& contract) {
  auto buffer = managedColourSource(code, width, height, 21);
  color::VideoColorSignal::attach(contract, *buffer);
  return buffer;
}

color::CubeLUT processorLut(std::int64_t size, std::size_t samples, float fill = 0.5f) {
  color::CubeLUT lut;
  lut.size = size;
  lut.data = color::CubeLUTSamples(std::vector<float>(samples, fill));
  return lut;
}

std::string processorOutcome(const ManagedVideoFrameProcessor::Result<ManagedFrames>& result) {
  return result ? "ok" : result.error().description();
}

// The first failing check wins, in the documented order: the highlight
// policy even before the interlace check.
TEST_F(ManagedColourProcessorTest, RenderChecksComeInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    VideoColorContract source;
    color::HDRToSDRPolicy policy;
    double fields;
    int width;
    const char* expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const char* peakText = "Invalid video processing settings: HDR source peak must be 100...10000 nits";
  const Case cases[] = {
      {"reject before interlace", kProcessorPQ, color::HDRToSDRPolicy::reject(), 2, 64,
       "HDR to SDR requires an explicit highlight mapping policy"},
      {"interlaced", kProcessorRec709, color::HDRToSDRPolicy::reject(), 2, 64,
       "Unsupported source colour: interlaced colour processing"},
      {"one field", kProcessorRec709, color::HDRToSDRPolicy::reject(), 1, 64, "ok"},
      {"no width", kProcessorRec709, color::HDRToSDRPolicy::reject(), 0, 0,
       "Invalid video processing settings: output dimensions"},
      {"peak 99.9", kProcessorPQ, color::HDRToSDRPolicy::bt2390(99.9f), 0, 64, peakText},
      {"peak 10000.1", kProcessorPQ, color::HDRToSDRPolicy::bt2390(10000.1f), 0, 64, peakText},
      {"peak NaN", kProcessorPQ, color::HDRToSDRPolicy::bt2390(nan), 0, 64, peakText},
      {"peak 100", kProcessorPQ, color::HDRToSDRPolicy::bt2390(100.0f), 0, 64, "ok"},
      {"peak 10000", kProcessorPQ, color::HDRToSDRPolicy::bt2390(10000.0f), 0, 64, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = managedColourSource(p::fourCC("420v"), 64, 36);
    if (c.fields > 0) buffer->attachments().set(p::kCVImageBufferFieldCountKey, c.fields);
    color::VideoProcessingSettings settings;
    settings.hdrToSDR = c.policy;
    EXPECT_EQ(processorOutcome(
                  processor_->renderManaged(buffer, c.source, kProcessorRec709, settings, false, c.width, 36, 1, 1)),
              c.expected);
  }
  // Formats outside the plane table, with the code as a decimal number.
  EXPECT_EQ(ManagedVideoFrameProcessor::planeLayout(p::fourCC("yuvs")).error().description(),
            "Unsupported source colour: pixel format " + std::to_string(p::fourCC("yuvs")));
  EXPECT_EQ(ManagedVideoFrameProcessor::planeLayout(p::fourCC("BGR3")).error().description(),
            "Unsupported source colour: pixel format 1111970355");
  auto planar = managedColourSource(p::fourCC("y420"), 64, 36);
  ASSERT_TRUE(planar);
  EXPECT_EQ(
      processorOutcome(processor_->renderManaged(planar, kProcessorRec709, kProcessorRec709, {}, false, 64, 36, 1, 1)),
      "Unsupported source colour: pixel format " + std::to_string(p::fourCC("y420")));
}

TEST_F(ManagedColourProcessorTest, LutValidationAndTheCacheOnSampleStorage) {
  const char* invalid = "Invalid video processing settings: invalid LUT dimensions, domain or samples";
  struct Case {
    const char* name;
    color::CubeLUT lut;
  };
  color::CubeLUT flatDomain = processorLut(2, 32);
  flatDomain.domainMax[1] = flatDomain.domainMin[1];
  const Case cases[] = {
      {"size 257", processorLut(257, 32)},
      {"size 1", processorLut(1, 4)},
      {"3 x size^3 samples", processorLut(2, 24)},
      {"flat domain", flatDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    color::VideoProcessingSettings settings;
    settings.lut = c.lut;
    auto checked = ManagedVideoFrameProcessor::validate(settings);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().description(), invalid);
  }

  // A NaN sample passes validation when the count is right; the upload refuses it.
  color::CubeLUT nanLut = processorLut(2, 32);
  nanLut.data[5] = std::numeric_limits<float>::quiet_NaN();
  color::VideoProcessingSettings nanSettings;
  nanSettings.lut = nanLut;
  EXPECT_TRUE(ManagedVideoFrameProcessor::validate(nanSettings).has_value());
  EXPECT_EQ(processor_->lutTexture(&nanLut).error().description(),
            "Invalid video processing settings: nonfinite LUT sample");

  const color::CubeLUT lut = processorLut(3, 4 * 27, 0.25f);
  const color::CubeLUT copy = lut;  // shares the samples
  const color::CubeLUT rebuilt = processorLut(3, 4 * 27, 0.25f);
  ASSERT_EQ(rebuilt, lut);
  auto first = processor_->lutTexture(&lut);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(processor_->lutTexture(&lut).value(), *first) << "the same value reuses its texture";
  EXPECT_EQ(processor_->lutTexture(&copy).value(), *first) << "a copy shares the storage";
  auto again = processor_->lutTexture(&rebuilt);
  EXPECT_NE(again.value(), *first) << "an equal table built anew is uploaded again";
  EXPECT_EQ(processor_->lutTexture(nullptr).value()->edge(), 2u) << "no LUT: the identity";
}

TEST_F(ManagedColourProcessorTest, SourceColourResolution) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, p::AttachmentValue>> attachments;
    std::string expected;
  };
  const std::string suffix = "; select a supported source override";
  const Case cases[] = {
      {"source colour complaint",
       {{color::VideoColorSignal::issueAttachmentKey, std::string("PAL signal")}},
       "Unsupported source colour: PAL signal" + suffix},
      {"unknown primaries tag",
       {{p::kCVImageBufferColorPrimariesKey, std::string("Bogus")}},
       "Unsupported source colour: unrecognized kCVImageBufferColorPrimariesKey" + suffix},
      {"unknown transfer tag",
       {{p::kCVImageBufferColorPrimariesKey, std::string(p::kCVImageBufferColorPrimaries_ITU_R_709_2)},
        {p::kCVImageBufferTransferFunctionKey, std::string("Bogus")}},
       "Unsupported source colour: unrecognized kCVImageBufferTransferFunctionKey" + suffix},
      {"ICC profile with an unknown field",
       {{p::kCVImageBufferICCProfileKey, p::AttachmentBytes{1, 2, 3}}},
       "Unsupported source colour: arbitrary ICC profile" + suffix},
      {"nothing known, nothing to contradict", {}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = managedColourSource(p::fourCC("422v"), 16, 8);
    for (const auto& [key, value] : c.attachments) buffer->attachments().set(key, value);
    auto resolved = ManagedVideoFrameProcessor::resolveSourceColor(*buffer, {});
    EXPECT_EQ(resolved ? std::string("ok") : resolved.error().description(), c.expected);
  }

  // An override skips every check; the range then comes from the override
  // of the input levels, or the override's own range.
  auto troubled = managedColourSource(p::fourCC("422v"), 16, 8);
  troubled->attachments().set(color::VideoColorSignal::issueAttachmentKey, std::string("PAL signal"));
  color::VideoProcessingSettings settings;
  settings.sourceOverride = kProcessorPQ;
  EXPECT_EQ(ManagedVideoFrameProcessor::resolveSourceColor(*troubled, settings).value(), kProcessorPQ);
  settings.inputRangeOverride = SignalRange::full;
  auto full = ManagedVideoFrameProcessor::resolveSourceColor(*troubled, settings).value();
  EXPECT_EQ(full.range, SignalRange::full);
  EXPECT_EQ(ManagedVideoFrameProcessor::resolveSourceColorPacked(*troubled, settings).value(), full.packed());
}

TEST_F(ManagedColourProcessorTest, PackedSourcesUnpackByTheContractsRange) {
  struct Case {
    p::FourCharCode from;
    bool full;
    p::FourCharCode to;
  };
  const Case cases[] = {{p::fourCC("2vuy"), true, p::fourCC("422f")},
                        {p::fourCC("2vuy"), false, p::fourCC("422v")},
                        {p::fourCC("v210"), false, p::fourCC("x422")},
                        {p::fourCC("v210"), true, p::fourCC("xf22")},
                        {p::fourCC("420v"), true, p::fourCC("420v")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(p::fourCCText(c.from));
    auto buffer = *p::PixelBuffer::create(c.from, 48, 8);
    auto unpacked = processor_->unpackPackedYUV(buffer, c.full);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ((*unpacked)->pixelFormat(), c.to);
  }
}

TEST_F(ManagedColourProcessorTest, PrepareForOutputPassesThroughOrConverts) {
  struct Case {
    const char* name;
    PixelBufferRef buffer;
    VideoColorContract target;
    std::optional<core::BitDepth> depth;
    std::optional<VideoColorContract> sourceOverride;
    bool passThrough;
    VideoColorContract expectedContract;
    p::FourCharCode expectedFormat;
  };
  auto complained = processorTagged(p::fourCC("422v"), 64, 36, kProcessorRec709);
  complained->attachments().set(color::VideoColorSignal::issueAttachmentKey, std::string("crushed blacks"));
  const VideoColorContract pq709{VTColorPrimaries::bt709, VTTransferFunction::pq, VTMatrixCoefficients::bt709,
                                 SignalRange::full};
  const Case cases[] = {
      {"matching 4:2:2", processorTagged(p::fourCC("422v"), 64, 36, kProcessorRec709), kProcessorRec709, std::nullopt,
       std::nullopt, true, kProcessorRec709, p::fourCC("422v")},
      // Without the override the conversion refuses the source, as every
      // conversion does.
      {"colour complaint, overridden", complained, kProcessorRec709, std::nullopt, kProcessorRec709, false,
       kProcessorRec709, p::fourCC("422v")},
      {"10-bit asked of 420v", processorTagged(p::fourCC("420v"), 64, 36, kProcessorRec709), kProcessorRec709,
       core::BitDepth::bit10, std::nullopt, false, kProcessorRec709, p::fourCC("x422")},
      {"HDR target made BT.2100", processorTagged(p::fourCC("422v"), 64, 36, kProcessorRec709), pq709, std::nullopt,
       std::nullopt, false, kProcessorPQ, p::fourCC("x422")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared =
        ManagedVideoFrameProcessor::prepareForOutput(c.buffer, c.target, std::nullopt, c.sourceOverride, c.depth);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().description();
    EXPECT_EQ(prepared->first == c.buffer, c.passThrough);
    EXPECT_EQ(prepared->second, c.expectedContract);
    EXPECT_EQ(prepared->first->pixelFormat(), c.expectedFormat);
    EXPECT_EQ(color::VideoColorDetection::fromPixelBuffer(*prepared->first).contract.primaries,
              c.expectedContract.primaries);
  }
  auto odd = processorTagged(p::fourCC("422v"), 63, 36, kProcessorRec709);
  auto refused =
      ManagedVideoFrameProcessor::prepareForOutput(odd, kProcessorRec709, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value()) << "even though it would pass through";
  EXPECT_EQ(refused.error().description(),
            "Invalid video processing settings: 4:2:2 output requires an even frame width");
}

core::VideoEncoderConfig processorConfig(int width, int height, p::FourCharCode) {
  core::VideoEncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitDepth = core::BitDepth::bit10;
  config.chromaSubsampling = core::ChromaSubsampling::yuv420;
  return config;
}

// The cheap path converts and scales without a managed frame; a grade
// kept to the preview does not count; a source range that differs from its
// format's forces the managed path.
TEST_F(ManagedColourProcessorTest, ProcessFrameChoosesCheapOrManaged) {
  auto source = processorTagged(p::fourCC("x420"), 96, 54, kProcessorRec709);
  color::VideoProcessingSettings settings;
  color::CubeLUT inverting = processorLut(2, 32);
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 3; ++c) inverting.data[i * 4 + c] = 1.0f - static_cast<float>((i >> c) & 1);
  }
  settings.lut = inverting;
  settings.gradingScope = color::VideoGradingScope::previewOnly;

  auto same = processor_->processFrame(source, processorConfig(96, 54, 0), settings);
  ASSERT_TRUE(same.has_value()) << same.error().description();
  EXPECT_NE(*same, source) << "never the caller's buffer";
  EXPECT_EQ((*same)->pixelFormat(), p::fourCC("x420"));
  EXPECT_EQ(std::vector<std::uint8_t>((*same)->row(0, 3).begin(), (*same)->row(0, 3).end()),
            std::vector<std::uint8_t>(source->row(0, 3).begin(), source->row(0, 3).end()))
      << "not graded, not converted";
  EXPECT_FALSE(madeManagedFrame(96, 54));

  auto scaled = processor_->processFrame(source, processorConfig(48, 26, 0), settings);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().description();
  EXPECT_EQ((*scaled)->width(), 48);
  EXPECT_FALSE(madeManagedFrame(48, 26)) << "scaled by the frame-conversion service";
  auto reference = codecs::GpuFrameProcessor::shared().encodeConversion(source, 48, 26, p::fourCC("x420"));
  EXPECT_EQ(std::vector<std::uint8_t>((*scaled)->row(0, 5).begin(), (*scaled)->row(0, 5).end()),
            std::vector<std::uint8_t>(reference->row(0, 5).begin(), reference->row(0, 5).end()));

  settings.inputRangeOverride = SignalRange::full;
  auto managed = processor_->processFrame(source, processorConfig(48, 26, 0), settings);
  ASSERT_TRUE(managed.has_value()) << managed.error().description();
  EXPECT_TRUE(madeManagedFrame(48, 26)) << "a full-range contract on a video-range format";
  EXPECT_TRUE(madeManagedFrame(24, 13)) << "with its chroma frame";
  EXPECT_EQ((*managed)->pixelFormat(), p::fourCC("x420"));

  settings.gradingScope = color::VideoGradingScope::streamAndPreview;
  settings.inputRangeOverride.reset();
  auto graded = processor_->processFrame(source, processorConfig(96, 54, 0), settings);
  ASSERT_TRUE(graded.has_value());
  EXPECT_TRUE(madeManagedFrame(96, 54)) << "a grade for the stream is rendered";
}

// Several threads at once, each alternating between two LUTs, so that the
// cached texture is replaced while other frames still use the old one:
// every result equals the one rendered alone.
TEST_F(ManagedColourProcessorTest, ConcurrentFramesWithChangingLutsMatchFramesRenderedAlone) {
  auto source = processorTagged(p::fourCC("x422"), 64, 36, kProcessorRec709);
  color::CubeLUT luts[2] = {processorLut(2, 32, 0.25f), processorLut(3, 4 * 27, 0.75f)};
  auto render = [&](const color::CubeLUT& lut) -> std::vector<std::uint8_t> {
    color::VideoProcessingSettings settings;
    settings.lut = lut;
    auto frames = processor_->renderManaged(source, kProcessorRec709, kProcessorRec709, settings, true, 64, 36, 1, 1);
    if (!frames) return {};
    auto pixels = frames->frame->pixels();
    if (!pixels) return {};
    auto bytes = (*pixels)->row(0, 17);
    return {bytes.begin(), bytes.end()};
  };
  const std::vector<std::uint8_t> alone[2] = {render(luts[0]), render(luts[1])};
  ASSERT_FALSE(alone[0].empty());
  ASSERT_NE(alone[0], alone[1]);
  std::vector<std::vector<std::uint8_t>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int frame = 0; frame < 2; ++frame) results[t * 2 + frame] = render(luts[(t + frame) % 2]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (int frame = 0; frame < 2; ++frame)
      EXPECT_EQ(results[t * 2 + frame], alone[(t + frame) % 2]) << t << "/" << frame;
  }
}

TEST_F(ManagedColourProcessorTest, SourcePeakFromMasteringMetadata) {
  struct Case {
    const char* name;
    VTTransferFunction transfer;
    std::optional<std::uint32_t> mastering;
    std::optional<std::uint32_t> fallback;
    float expected;
  };
  const Case cases[] = {
      {"PQ at 4000", VTTransferFunction::pq, 40000000, std::nullopt, 4000.0f},
      {"PQ at 50", VTTransferFunction::pq, 500000, 40000000, 1000.0f},
      {"PQ without metadata", VTTransferFunction::pq, std::nullopt, std::nullopt, 1000.0f},
      {"PQ, fallback 10000000", VTTransferFunction::pq, std::nullopt, 10000000, 1000.0f},
      {"PQ, fallback 20000000", VTTransferFunction::pq, std::nullopt, 20000000, 2000.0f},
      {"HLG", VTTransferFunction::hlg, 40000000, 40000000, 1000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer =
        processorTagged(p::fourCC("x420"), 16, 8,
                        {VTColorPrimaries::bt2020, c.transfer, VTMatrixCoefficients::bt2020nc, SignalRange::video});
    if (c.mastering) {
      buffer->attachments().set(
          p::kCVImageBufferMasteringDisplayColorVolumeKey,
          color::MasteringDisplayInfo{color::DisplayPrimaries::displayP3, color::WhitePoint::d65, *c.mastering, 1}
              .encodedData());
    }
    EXPECT_EQ(ManagedVideoFrameProcessor::sourcePeakNits(*buffer, c.fallback), c.expected);
  }
}

TEST_F(ManagedColourProcessorTest, ConformRangeAndNormalizeFallBackToTheirInput) {
  auto video = processorTagged(p::fourCC("420v"), 32, 16, kProcessorRec709);
  EXPECT_EQ(ManagedVideoFrameProcessor::conformRange(video, std::nullopt), video);
  EXPECT_EQ(ManagedVideoFrameProcessor::conformRange(video, SignalRange::video), video);
  auto bgra = managedColourSource(p::fourCC("BGRA"), 32, 16);
  EXPECT_EQ(ManagedVideoFrameProcessor::conformRange(bgra, SignalRange::video), bgra);
  auto relabelled = ManagedVideoFrameProcessor::conformRange(video, SignalRange::full);
  ASSERT_NE(relabelled, video);
  EXPECT_EQ(relabelled->pixelFormat(), p::fourCC("420f"));
  EXPECT_EQ(std::vector<std::uint8_t>(relabelled->row(1, 2).begin(), relabelled->row(1, 2).end()),
            std::vector<std::uint8_t>(video->row(1, 2).begin(), video->row(1, 2).end()))
      << "samples untouched";

  // SDR: returned as it is.
  EXPECT_EQ(ManagedVideoFrameProcessor::normalizeHDRFrame(video, std::nullopt, std::nullopt), video);

  // BT.2100 already: only the missing tags are filled in.
  auto untaggedPrimaries = managedColourSource(p::fourCC("x420"), 32, 16);
  untaggedPrimaries->attachments().set(p::kCVImageBufferTransferFunctionKey,
                                       std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  untaggedPrimaries->attachments().set(p::kCVImageBufferYCbCrMatrixKey,
                                       std::string(p::kCVImageBufferYCbCrMatrix_ITU_R_2020));
  EXPECT_EQ(ManagedVideoFrameProcessor::normalizeHDRFrame(untaggedPrimaries, std::nullopt, std::nullopt),
            untaggedPrimaries);
  EXPECT_EQ(untaggedPrimaries->attachments().text(p::kCVImageBufferColorPrimariesKey),
            std::string(p::kCVImageBufferColorPrimaries_ITU_R_2020));

  // PQ in BT.709: converted to BT.2020, mastering metadata carried over.
  const VideoColorContract pq709{VTColorPrimaries::bt709, VTTransferFunction::pq, VTMatrixCoefficients::bt709,
                                 SignalRange::video};
  auto hdr709 = processorTagged(p::fourCC("x422"), 32, 16, pq709);
  const auto mastering =
      color::MasteringDisplayInfo{color::DisplayPrimaries::displayP3, color::WhitePoint::d65, 40000000, 1}
          .encodedData();
  hdr709->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, mastering);
  auto normalized = ManagedVideoFrameProcessor::normalizeHDRFrame(hdr709, std::nullopt, std::nullopt);
  ASSERT_NE(normalized, hdr709);
  EXPECT_EQ(normalized->pixelFormat(), p::fourCC("x422"));
  const auto contract = color::VideoColorDetection::fromPixelBuffer(*normalized).contract;
  EXPECT_EQ(contract.primaries, VTColorPrimaries::bt2020);
  EXPECT_EQ(contract.matrix, VTMatrixCoefficients::bt2020nc);
  EXPECT_EQ(normalized->attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey), mastering);

  // A conversion that fails leaves the input (error dropped).
  auto interlaced = processorTagged(p::fourCC("x422"), 32, 16, pq709);
  interlaced->attachments().set(p::kCVImageBufferFieldCountKey, 2.0);
  EXPECT_EQ(ManagedVideoFrameProcessor::normalizeHDRFrame(interlaced, std::nullopt, std::nullopt), interlaced);

  struct ConfigCase {
    p::FourCharCode format;
    core::ChromaSubsampling chroma;
  };
  for (const auto& c : {ConfigCase{p::fourCC("444v"), core::ChromaSubsampling::yuv444},
                        ConfigCase{p::fourCC("xf22"), core::ChromaSubsampling::yuv422},
                        ConfigCase{p::fourCC("420v"), core::ChromaSubsampling::yuv420},
                        ConfigCase{p::fourCC("BGRA"), core::ChromaSubsampling::yuv420}}) {
    const auto config = ManagedVideoFrameProcessor::hdrNormalizationConfig(kProcessorPQ, c.format, 64, 36);
    EXPECT_EQ(config.chromaSubsampling, c.chroma) << p::fourCCText(c.format);
    EXPECT_EQ(config.bitDepth, core::BitDepth::bit10);
    EXPECT_EQ(config.colorPrimaries, VTColorPrimaries::bt2020);
    EXPECT_EQ(config.transferFunction, VTTransferFunction::pq);
  }
}

}  // namespace
}  // namespace qel::media
