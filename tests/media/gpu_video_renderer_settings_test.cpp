// The video renderer's rules without pictures: conversion parameters and
// placement, the transfer-name rule, the presentation colour plan and its
// record, the settings and what each invalidates, and the scope hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "color/video_display_color_space.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_folder.hpp"

namespace qel::media {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using p::fourCC;
using p::PresentationPixelFormat;

// ---- Parameters, placement and names (no GPU) ----

TEST(GpuVideoRenderParamsTest, ChromaOffsetFollowsTheRenderersSitingTable) {
  using namespace std::string_view_literals;
  struct Case {
    std::optional<std::string_view> location;
    gpu::GlslVec2 for420;
    gpu::GlslVec2 for422;
  };
  const Case cases[] = {
      {std::nullopt, {0.25f, 0}, {0.25f, 0}},
      {p::kCVImageBufferChromaLocation_Left, {0.25f, 0}, {0.25f, 0}},
      {"somewhere else"sv, {0.25f, 0}, {0.25f, 0}},
      {p::kCVImageBufferChromaLocation_Center, {0, 0}, {0, 0}},
      {p::kCVImageBufferChromaLocation_TopLeft, {0.25f, 0.25f}, {0.25f, 0}},
      {p::kCVImageBufferChromaLocation_Top, {0, 0.25f}, {0, 0}},
      {p::kCVImageBufferChromaLocation_BottomLeft, {0.25f, -0.25f}, {0.25f, 0}},
      {p::kCVImageBufferChromaLocation_Bottom, {0, -0.25f}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.location.value_or("absent")});
    for (auto f : {fourCC("420f"), fourCC("420v"), fourCC("x420"), fourCC("xf20")}) {
      EXPECT_EQ(GpuVideoRenderParams::chromaOffset(f, c.location), c.for420);
    }
    for (auto f : {fourCC("2vuy"), fourCC("422f"), fourCC("422v"), fourCC("v210"), fourCC("x422"), fourCC("xf22"),
                   fourCC("yuvf")}) {
      EXPECT_EQ(GpuVideoRenderParams::chromaOffset(f, c.location), c.for422);
    }
    EXPECT_EQ(GpuVideoRenderParams::chromaOffset(fourCC("x444"), c.location), (gpu::GlslVec2{0, 0}));
    EXPECT_EQ(GpuVideoRenderParams::chromaOffset(fourCC("BGRA"), c.location), (gpu::GlslVec2{0, 0}));
  }
}

TEST(GpuVideoRenderParamsTest, MatrixCodesAlphaModeFitAndInset) {
  auto buffer = *p::PixelBuffer::create(fourCC("420v"), 16, 8);
  EXPECT_EQ(GpuVideoRenderParams::matrixCode(*buffer), 0u);  // absent
  const std::pair<std::string_view, std::uint32_t> matrices[] = {{p::kCVImageBufferYCbCrMatrix_ITU_R_709_2, 0},
                                                                 {p::kCVImageBufferYCbCrMatrix_ITU_R_2020, 1},
                                                                 {"ITU_R_2020_constant", 1},
                                                                 {p::kCVImageBufferYCbCrMatrix_ITU_R_601_4, 2},
                                                                 {p::kCVImageBufferYCbCrMatrix_SMPTE_240M_1995, 0}};
  for (auto [text, code] : matrices) {
    buffer->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string{text});
    EXPECT_EQ(GpuVideoRenderParams::matrixCode(*buffer), code) << text;
  }

  EXPECT_FALSE(GpuVideoRenderParams::isPremultipliedAlpha(*buffer));
  buffer->attachments().set(p::kCVImageBufferAlphaChannelModeKey,
                            std::string{p::kCVImageBufferAlphaChannelMode_PremultipliedAlpha});
  EXPECT_TRUE(GpuVideoRenderParams::isPremultipliedAlpha(*buffer));
  buffer->attachments().set(p::kCVImageBufferAlphaChannelIsOpaque, true);
  EXPECT_FALSE(GpuVideoRenderParams::isPremultipliedAlpha(*buffer));

  const auto scale = GpuVideoRenderParams::fitScale(2560, 1600, 1920, 1080);
  EXPECT_FLOAT_EQ(scale[0], 1.0f);
  EXPECT_FLOAT_EQ(scale[1], 0.9f);

  using Viewport = GpuVideoRenderParams::Viewport;
  EXPECT_EQ(GpuVideoRenderParams::insetViewport(PresentationPixelFormat::rgba16Float, 100, 50, 1),
            (Viewport{1, 1, 98, 48}));
  EXPECT_EQ(GpuVideoRenderParams::insetViewport(PresentationPixelFormat::bgra8Unorm, 100, 50, 1), std::nullopt);
  EXPECT_EQ(GpuVideoRenderParams::insetViewport(PresentationPixelFormat::rgba16Float, 100, 50, 0), std::nullopt);
  EXPECT_EQ(GpuVideoRenderParams::insetViewport(PresentationPixelFormat::rgba16Float, 2, 50, 1), std::nullopt);
}

TEST(GpuVideoRenderParamsTest, TransferNamesAndPixelFormatClasses) {
  const std::pair<std::optional<std::string_view>, TransferFunction> names[] = {
      {"SMPTE2084", TransferFunction::pq},
      {"smpte-st-2084", TransferFunction::pq},
      {"ARIB-STD-B67", TransferFunction::hlg},
      {"HLG", TransferFunction::hlg},
      {"smpte-st-428-1", TransferFunction::gamma26},
      {"Gamma2.6", TransferFunction::gamma26},
      {"itu-rec709", TransferFunction::gamma24},
      {"gamma-2.4", TransferFunction::gamma24},
      {"bt.709", TransferFunction::srgb},
      {"srgb", TransferFunction::srgb},
      {std::nullopt, TransferFunction::srgb},
  };
  for (auto [name, transfer] : names) {
    EXPECT_EQ(GpuVideoRenderParams::transferFunctionNamed(name), transfer) << name.value_or("none");
  }
  int biPlanar = 0;
  for (auto f : {fourCC("420f"), fourCC("420v"), fourCC("422f"), fourCC("422v"), fourCC("444f"), fourCC("444v"),
                 fourCC("x420"), fourCC("x422"), fourCC("x444"), fourCC("xf20"), fourCC("xf22"), fourCC("xf44")}) {
    biPlanar += GpuVideoRenderParams::isBiPlanarYCbCr(f) ? 1 : 0;
  }
  EXPECT_EQ(biPlanar, 12);
  for (auto f : {fourCC("2vuy"), fourCC("v210"), fourCC("BGRA"), fourCC("y420")}) {
    EXPECT_FALSE(GpuVideoRenderParams::isBiPlanarYCbCr(f));
  }
  EXPECT_EQ(hdrPreviewModeFromRaw("HDR"), HDRPreviewMode::forceHDR);
  EXPECT_EQ(hdrPreviewModeFromRaw("Auto"), HDRPreviewMode::auto_);
  EXPECT_EQ(hdrPreviewModeFromRaw("auto"), std::nullopt);
  EXPECT_EQ(rawValue(HDRPreviewMode::forceSDR), "SDR");
}

TEST(GpuVideoRenderParamsTest, FrameResourcesRunTheirCleanupsOnce) {
  FrameResources resources;
  std::vector<int> ran;
  resources.addCompletionCleanup([&] { ran.push_back(1); });
  resources.addCompletionCleanup([&] { ran.push_back(2); });
  resources.finish();
  resources.finish();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  resources.addCompletionCleanup([&] { ran.push_back(3); });  // after finishing: at once
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// ---- Presentation colour plan ----

VideoColorContract rendererSettingsContract(VTColorPrimaries primaries, VTTransferFunction transfer) {
  return {primaries, transfer, VTMatrixCoefficients::bt709, SignalRange::video};
}

std::optional<p::ColorSpace> rendererSettingsNamed(std::string_view name) { return p::ColorSpace::named(name); }

TEST(PresentationColorPlanTest, FirstMatchingRuleDecides) {
  using P = VTColorPrimaries;
  using T = VTTransferFunction;
  using V = ViewerColorProfile;
  const auto gamut = color::VideoGamutTransform::matrix;
  const auto I = identityGamut();
  const auto native = rendererSettingsNamed(p::kCGColorSpaceDisplayP3);
  const auto C = [](P pr, T t) { return color::VideoDisplayColorSpace::colorSpace(rendererSettingsContract(pr, t)); };
  struct Case {
    const char* name;
    VideoColorContract contract;
    bool hdr;
    bool shader;
    V profile;
    std::optional<p::ColorSpace> native;
    PresentationColorPlan plan;
  };
  const auto linear709 = rendererSettingsNamed(p::kCGColorSpaceExtendedLinearSRGB);
  const Case cases[] = {
      {"native space wins",
       rendererSettingsContract(P::bt2020, T::pq),
       true,
       true,
       V::displayNative,
       native,
       {native, native, std::nullopt, I}},
      {"HDR with a space of its own",
       rendererSettingsContract(P::bt2020, T::pq),
       true,
       false,
       V::displayProfile,
       std::nullopt,
       {C(P::bt2020, T::pq), C(P::bt2020, T::pq), std::nullopt, I}},
      {"SDR passthrough of Rec.709",
       rendererSettingsContract(P::bt709, T::bt709),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {C(P::bt709, T::bt709), C(P::bt709, T::bt709), std::nullopt, I}},
      {"sRGB preview passthrough",
       rendererSettingsContract(P::bt709, T::bt709),
       false,
       false,
       V::sRGBPreview,
       std::nullopt,
       {p::ColorSpace::sRGB(), p::ColorSpace::sRGB(), std::nullopt, I}},
      {"Rec.709 converted in the shader",
       rendererSettingsContract(P::bt709, T::bt709),
       false,
       true,
       V::displayProfile,
       std::nullopt,
       {linear709, C(P::bt709, T::bt709), 3u, I}},
      {"sRGB preview converted",
       rendererSettingsContract(P::bt709, T::bt709),
       false,
       true,
       V::sRGBPreview,
       std::nullopt,
       {linear709, p::ColorSpace::sRGB(), 4u, I}},
      {"PQ on SDR output",
       rendererSettingsContract(P::bt2020, T::pq),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {linear709, C(P::bt2020, T::pq), 0u, gamut(P::bt2020, P::bt709)}},
      {"HLG on SDR output",
       rendererSettingsContract(P::bt2020, T::hlg),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {linear709, C(P::bt2020, T::hlg), 1u, gamut(P::bt2020, P::bt709)}},
      {"DCI gamma 2.6",
       rendererSettingsContract(P::dciP3, T::gamma26),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {rendererSettingsNamed(p::kCGColorSpaceExtendedLinearDisplayP3), C(P::dciP3, T::gamma26), 5u,
        gamut(P::dciP3, P::displayP3)}},
      {"Display P3 sRGB converted",
       rendererSettingsContract(P::displayP3, T::srgb),
       false,
       true,
       V::displayProfile,
       std::nullopt,
       {rendererSettingsNamed(p::kCGColorSpaceExtendedLinearDisplayP3), C(P::displayP3, T::srgb), 4u, I}},
      {"BT.2020 gamma 2.4",
       rendererSettingsContract(P::bt2020, T::gamma24),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {rendererSettingsNamed(p::kCGColorSpaceExtendedLinearITUR_2020), C(P::bt2020, T::gamma24), 3u, I}},
      {"SMPTE C Rec.709 converted",
       rendererSettingsContract(P::smpteC, T::bt709),
       false,
       false,
       V::displayProfile,
       std::nullopt,
       {linear709, C(P::smpteC, T::bt709), 3u, gamut(P::smpteC, P::bt709)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presentationColorPlan(c.contract, c.hdr, c.shader, c.profile, c.native), c.plan);
  }
}

TEST(PresentationColorPlanTest, PeakRule) {
  EXPECT_FLOAT_EQ(toneMapPeakNits(40000000u), 4000.0f);
  EXPECT_FLOAT_EQ(toneMapPeakNits(1000000u), 100.0f);
  EXPECT_FLOAT_EQ(toneMapPeakNits(100000000u), 10000.0f);
  EXPECT_FLOAT_EQ(toneMapPeakNits(999999u), 1000.0f);
  EXPECT_FLOAT_EQ(toneMapPeakNits(100000001u), 1000.0f);
  EXPECT_FLOAT_EQ(toneMapPeakNits(std::nullopt), 1000.0f);
  color::HDRMetadata metadata;
  metadata.maxDisplayMasteringLuminance = 500000;  // 5 × 10⁹ saturates
  EXPECT_EQ(streamPeakCode(metadata), 4294967295u);
  metadata.exactMaxLuminanceCode = 12345678u;
  EXPECT_EQ(streamPeakCode(metadata), 12345678u);
  EXPECT_EQ(streamPeakCode(std::nullopt), std::nullopt);
}

// ---- The renderer's settings and record (a renderer without programs) ----

class GpuVideoRendererSettingsTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    prepareLoop_ = std::make_shared<p::ManualExecutor>();
    // No shader sources: compilation ends at once; settings need none.
    GpuVideoRenderer::Options options;
    options.shareWith = &context();
    options.shaderDirectory = folder_.path();
    options.embeddedShaders = false;
    options.scopePrepareLoop = prepareLoop_;
    renderer_ = GpuVideoRenderer::create(options);
    ASSERT_NE(renderer_, nullptr);
    renderer_->waitForPipelines();
    port_ = std::make_unique<OffscreenVideoViewPort>(renderer_->commandQueue(), DrawableSize{64, 36});
  }
  void TearDown() override {
    port_.reset();
    renderer_.reset();
  }

  std::shared_ptr<p::PixelBuffer> frame(VTColorPrimaries primaries, VTTransferFunction transfer,
                                        p::FourCharCode format = fourCC("x420")) {
    auto buffer = *p::PixelBuffer::create(format, 16, 8);
    buffer->attachments().set(p::kCVImageBufferColorPrimariesKey, std::string{color::cvColorPrimaries(primaries)});
    buffer->attachments().set(p::kCVImageBufferTransferFunctionKey, std::string{color::cvTransferFunction(transfer)});
    buffer->attachments().set(p::kCVImageBufferYCbCrMatrixKey,
                              std::string{color::cvYCbCrMatrix(VTMatrixCoefficients::bt2020nc)});
    return buffer;
  }

  void configure(const p::PixelBuffer& buffer) {
    const auto contract = renderer_->frameContract(buffer);
    const bool hdr = renderer_->usesHDROutput(contract, false);
    ASSERT_TRUE(renderer_->configurePresentation(contract, hdr, buffer, *port_, std::nullopt, false, false,
                                                 renderer_->masteringData(buffer, contract)));
  }

  gpu::testing::TemporaryFolder folder_;
  std::shared_ptr<p::ManualExecutor> prepareLoop_;
  std::shared_ptr<GpuVideoRenderer> renderer_;
  std::unique_ptr<OffscreenVideoViewPort> port_;
};

TEST_F(GpuVideoRendererSettingsTest, EachSetterInvalidatesItsPartOfTheRecord) {
  struct Case {
    const char* name;
    std::function<void(GpuVideoRenderer&)> set;
    bool clearsContract;
    bool clearsView;
    bool clearsLayer;
  };
  const Case cases[] = {
      {"LUT", [](GpuVideoRenderer& r) { r.setLUT(nullptr); }, true, true, false},
      {"viewer profile", [](GpuVideoRenderer& r) { r.setViewerColorProfile(ViewerColorProfile::sRGBPreview); }, true,
       true, false},
      {"same viewer profile", [](GpuVideoRenderer& r) { r.setViewerColorProfile(ViewerColorProfile::displayProfile); },
       false, false, false},
      {"follow input", [](GpuVideoRenderer& r) { r.setFollowsInputColorContract(true); }, true, false, true},
      {"same follow flag", [](GpuVideoRenderer& r) { r.setFollowsInputColorContract(false); }, false, false, false},
      {"range override", [](GpuVideoRenderer& r) { r.setSignalRangeOverride(SignalRange::full); }, false, true, false},
      {"same range override", [](GpuVideoRenderer& r) { r.setSignalRangeOverride(std::nullopt); }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_->setViewerColorProfile(ViewerColorProfile::displayProfile);
    renderer_->setFollowsInputColorContract(false);
    renderer_->setSignalRangeOverride(std::nullopt);
    auto buffer = frame(VTColorPrimaries::bt709, VTTransferFunction::bt709, fourCC("420v"));
    configure(*buffer);
    renderer_->setLastRenderedView(port_.get());
    const auto generation = renderer_->bufferGeneration();
    c.set(*renderer_);
    const auto record = renderer_->renderRecord();
    EXPECT_EQ(!record.renderedColorContract.has_value(), c.clearsContract);
    EXPECT_EQ(record.lastRenderedView == 0, c.clearsView);
    EXPECT_EQ(record.renderedColorLayer == 0, c.clearsLayer);
    EXPECT_EQ(renderer_->bufferGeneration(), generation + (std::string_view{c.name} == "range override" ? 1 : 0));
  }
}

TEST_F(GpuVideoRendererSettingsTest, ANewRangeOverrideRaisesTheGenerationOnceAndZeroesTheLightMaxima) {
  auto& engine = renderer_->scopeEngine();
  color::VideoScopeRangeHintFilter filter{VideoScopeEngine::kRangeFilterHold};
  filter.shown = color::VideoScopeRangeHint::consistent;
  engine.seedForTesting(800, 300, filter, color::VideoScopeSignal{});
  const auto generation = renderer_->bufferGeneration();
  renderer_->setSignalRangeOverride(SignalRange::video);
  renderer_->setSignalRangeOverride(SignalRange::video);
  EXPECT_EQ(renderer_->bufferGeneration(), generation + 1);
  const auto state = engine.inspect();
  EXPECT_EQ(state.lightMaxCLL, 0);
  EXPECT_EQ(state.lightMaxFALL, 0);
  EXPECT_EQ(state.rangeFilter, filter);  // only the maxima
  renderer_->setScopeSettings({});
  EXPECT_EQ(prepareLoop_->runUntilIdle(), 0u);
}

TEST_F(GpuVideoRendererSettingsTest, ConfigureHDRFollowsTheDisplaysHeadroom) {
  struct Case {
    float headroom;
    TransferFunction transfer;
    bool hdrOutput;
    TransferFunction current;
    PresentationPixelFormat format;
    std::string_view space;
    bool logs;
  };
  const Case cases[] = {
      {1.0f, TransferFunction::pq, false, TransferFunction::srgb, PresentationPixelFormat::bgra8Unorm,
       p::kCGColorSpaceSRGB, false},
      {1.05f, TransferFunction::pq, false, TransferFunction::srgb, PresentationPixelFormat::bgra8Unorm,
       p::kCGColorSpaceSRGB, false},
      {2.0f, TransferFunction::hlg, true, TransferFunction::hlg, PresentationPixelFormat::rgba16Float,
       p::kCGColorSpaceITUR_2100_HLG, true},
      {2.0f, TransferFunction::pq, true, TransferFunction::pq, PresentationPixelFormat::rgba16Float,
       p::kCGColorSpaceITUR_2100_PQ, false},  // still HDR: no new line
      {2.0f, TransferFunction::gamma24, false, TransferFunction::gamma24, PresentationPixelFormat::bgra8Unorm,
       p::kCGColorSpaceSRGB, true},
  };
  p::MemoryPresentationLayer layer;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transfer) * 10 + c.headroom);
    // The headroom as the layer's screen reports it (an X11 screen reports
    // none, so HDR output is tested on a memory layer).
    layer.setScreen(p::ScreenDynamicRange{c.headroom, c.headroom});
    renderer_->hdrDisplayManager().updateHeadroom(&layer);
    test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
    renderer_->configureHDR(c.transfer, layer, color::HDRMetadata::hdr10Peak4000);
    const auto record = renderer_->renderRecord();
    EXPECT_EQ(record.isHDROutput, c.hdrOutput);
    EXPECT_EQ(record.currentTransfer, c.current);
    EXPECT_EQ(record.configuredHDRTransfer.has_value(),
              c.transfer == TransferFunction::pq || c.transfer == TransferFunction::hlg);
    EXPECT_FALSE(record.renderedColorContract.has_value());
    EXPECT_EQ(layer.colorSpace()->name, c.space);
    EXPECT_EQ(layer.pixelFormat(), c.format);
    EXPECT_EQ(layer.wantsExtendedDynamicRangeContent(), c.hdrOutput);
    EXPECT_EQ(!log.messages().empty(), c.logs);
    if (c.current == TransferFunction::pq) {
      EXPECT_EQ(layer.edrMetadata(), p::PresentationHDRMetadata::hdr10(0.005f, 4000.0f, 100.0f));
    }
    if (c.transfer == TransferFunction::hlg) {
      EXPECT_NE(log.messages().at(0).find("HDR output: true, transfer: arib-std-b67, headroom: 2"), std::string::npos);
      EXPECT_EQ(layer.edrMetadata(), p::PresentationHDRMetadata::hlg());
    }
  }
}

TEST_F(GpuVideoRendererSettingsTest, ConfigureHDRLogsAgainOnceAPresentationTransferWasSet) {
  p::MemoryPresentationLayer layer;
  test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
  renderer_->configureHDR(TransferFunction::srgb, layer, {});
  EXPECT_TRUE(log.messages().empty());
  configure(*frame(VTColorPrimaries::bt2020, VTTransferFunction::pq));  // SDR output of PQ: code 0
  EXPECT_EQ(renderer_->renderRecord().presentationTransferID, 0u);
  log.messages().clear();
  EXPECT_FALSE(renderer_->configureHDR(std::optional<std::string_view>{"bt709"}, layer));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("HDR output: false, transfer: gamma-2.4, headroom: 1"), std::string::npos);
}

TEST_F(GpuVideoRendererSettingsTest, ConfigurePresentationRecordsThePlanAndThePeak) {
  struct Case {
    const char* name;
    float headroom;
    std::optional<std::uint32_t> masteringPeak;
    std::optional<std::uint32_t> streamPeakNits;
    bool hdr;
    std::optional<std::uint32_t> code;
    std::string_view space;
    float peak;
  };
  const Case cases[] = {
      {"PQ on SDR, mastering 4000", 1.0f, 40000000u, std::nullopt, false, 0u, p::kCGColorSpaceExtendedLinearSRGB, 4000},
      {"PQ on SDR, mastering too high", 1.0f, 200000000u, std::nullopt, false, 0u, p::kCGColorSpaceExtendedLinearSRGB,
       1000},
      {"PQ on SDR, stream 600", 1.0f, std::nullopt, 600u, false, 0u, p::kCGColorSpaceExtendedLinearSRGB, 600},
      {"PQ on SDR, nothing", 1.0f, std::nullopt, std::nullopt, false, 0u, p::kCGColorSpaceExtendedLinearSRGB, 1000},
      {"PQ with EDR", 2.0f, std::nullopt, std::nullopt, true, std::nullopt, p::kCGColorSpaceITUR_2100_PQ, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_->hdrDisplayManager().setHeadroom(c.headroom);
    color::HDRMetadata metadata;
    if (c.streamPeakNits) metadata.maxDisplayMasteringLuminance = *c.streamPeakNits;
    renderer_->configureHDR(TransferFunction::pq, port_->layer(), metadata);
    auto buffer = frame(VTColorPrimaries::bt2020, VTTransferFunction::pq);
    if (c.masteringPeak) {
      color::MasteringDisplayInfo info{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, *c.masteringPeak, 50};
      buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, info.encodedData());
    }
    configure(*buffer);
    const auto r = renderer_->renderRecord();
    EXPECT_EQ(r.isHDROutput, c.hdr);
    EXPECT_EQ(r.presentationTransferID, c.code);
    EXPECT_EQ(r.currentTransfer, c.hdr ? TransferFunction::pq : TransferFunction::srgb);
    EXPECT_EQ(port_->layer().colorSpace()->name, c.space);
    EXPECT_EQ(port_->colorSpace()->name, c.space);
    EXPECT_EQ(port_->colorPixelFormat(), PresentationPixelFormat::rgba16Float);
    EXPECT_FLOAT_EQ(r.toneMapSourcePeakNits, c.peak);
    EXPECT_EQ(r.renderedColorLayer, port_->layer().identity());
    EXPECT_EQ(r.lastRenderedView, 0u);
    EXPECT_EQ(r.intermediateWidth, 0);
    EXPECT_NEAR(r.sourceLuma[0], 0.2627f, 1e-5);
    EXPECT_EQ(r.renderedMasteringData.has_value(), c.masteringPeak.has_value());
  }
}

TEST_F(GpuVideoRendererSettingsTest, ReconfigurationAndArrivalChecksFollowTheRecord) {
  renderer_->hdrDisplayManager().setHeadroom(1.0f);
  renderer_->configureHDR(TransferFunction::pq, port_->layer(), {});
  auto buffer = frame(VTColorPrimaries::bt2020, VTTransferFunction::pq);
  const auto contract = renderer_->frameContract(*buffer);
  const auto mastering = renderer_->masteringData(*buffer, contract);
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, false, mastering, std::nullopt, *port_));
  EXPECT_FALSE(renderer_->arrivalConfigurationMatches(*buffer, port_->layer()));
  configure(*buffer);
  EXPECT_FALSE(renderer_->needsPresentationConfiguration(contract, false, mastering, std::nullopt, *port_));
  EXPECT_TRUE(renderer_->arrivalConfigurationMatches(*buffer, port_->layer()));

  // Each input of the test on its own.
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, true, mastering, std::nullopt, *port_));
  EXPECT_TRUE(
      renderer_->needsPresentationConfiguration(contract, false, std::vector<std::uint8_t>{1}, std::nullopt, *port_));
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, false, mastering, p::ColorSpace::sRGB(), *port_));
  OffscreenVideoViewPort other(renderer_->commandQueue(), {8, 8});
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, false, mastering, std::nullopt, other));
  EXPECT_FALSE(renderer_->arrivalConfigurationMatches(*buffer, other.layer()));
  port_->setColorPixelFormat(PresentationPixelFormat::bgra8Unorm);  // a transfer code needs half floats
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, false, mastering, std::nullopt, *port_));
  port_->setColorPixelFormat(PresentationPixelFormat::rgba16Float);

  // A new mastering attachment on a PQ frame breaks the arrival match.
  color::MasteringDisplayInfo info{color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10000000u, 50};
  buffer->attachments().set(p::kCVImageBufferMasteringDisplayColorVolumeKey, info.encodedData());
  EXPECT_FALSE(renderer_->arrivalConfigurationMatches(*buffer, port_->layer()));
  // The layer's colour space changed behind the renderer's back.
  buffer->attachments().remove(p::kCVImageBufferMasteringDisplayColorVolumeKey);
  port_->layer().setColorSpace(p::ColorSpace::sRGB());
  EXPECT_FALSE(renderer_->arrivalConfigurationMatches(*buffer, port_->layer()));
  EXPECT_TRUE(renderer_->needsPresentationConfiguration(contract, false, mastering, std::nullopt, *port_));
}

TEST_F(GpuVideoRendererSettingsTest, AnUnsupportedDisplaySpaceIsLoggedAndChangesNothing) {
  test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
  const auto contract = rendererSettingsContract(VTColorPrimaries::ebu3213, VTTransferFunction::bt709);
  auto buffer = frame(VTColorPrimaries::ebu3213, VTTransferFunction::bt709, fourCC("420v"));
  const bool configured =
      renderer_->configurePresentation(contract, false, *buffer, *port_, std::nullopt, false, false, std::nullopt);
  if (!color::VideoDisplayColorSpace::colorSpace(contract)) {
    EXPECT_FALSE(configured);
    EXPECT_FALSE(renderer_->renderRecord().renderedColorContract.has_value());
    ASSERT_FALSE(log.messages().empty());
    EXPECT_NE(log.messages()[0].find("Unsupported display colour space for ebu-3213/bt709"), std::string::npos);
  } else {
    EXPECT_TRUE(configured);
  }
}

// The renderer's own engine, preparing on a manual loop from an empty
// shaders folder: each preparation fails at once and says so once.
TEST_F(GpuVideoRendererSettingsTest, ScopeSettingsPrepareTheEngineOnlyForANewVisibleSet) {
  auto& engine = renderer_->scopeEngine();
  const test_support::LogCapture log(p::logger("qel.media.scopes"));
  color::VideoScopeSettings visible;
  visible.visibleKinds = {color::VideoScopeKind::waveform};
  renderer_->setLastScopedGeneration(7);
  renderer_->setScopeSettings(visible);
  renderer_->setScopeSettings(visible);  // identical while preparing: nothing more
  EXPECT_EQ(prepareLoop_->runUntilIdle(), 1u);
  EXPECT_TRUE(engine.prepareFailed());
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(renderer_->lastScopedGeneration(), 0u);

  ASSERT_TRUE(engine.shouldSample(1, 64, 5.0));
  renderer_->setLastScopedGeneration(9);
  renderer_->setScopeSettings(visible);  // identical: the gate keeps its time
  EXPECT_EQ(engine.inspect().lastSampleTime, 5.0);
  EXPECT_EQ(renderer_->lastScopedGeneration(), 9u);
  renderer_->setScopeSettings({});  // only hides: engine untouched
  EXPECT_EQ(engine.inspect().lastSampleTime, 5.0);
  EXPECT_FALSE(renderer_->scopesEnabled());
  renderer_->setScopesEnabled(true);
  EXPECT_EQ(renderer_->scopeSettings().visibleKinds, std::set{color::VideoScopeKind::waveform});
  EXPECT_EQ(engine.inspect().lastSampleTime, 0.0);
  EXPECT_EQ(prepareLoop_->runUntilIdle(), 0u);  // failed is final
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(GpuVideoRendererSettingsTest, ResettingScopeStateResetsTheRangeFilterAndTheGate) {
  auto& engine = renderer_->scopeEngine();
  color::VideoScopeRangeHintFilter filter{VideoScopeEngine::kRangeFilterHold};
  filter.shown = color::VideoScopeRangeHint::signalledFullLooksVideo;
  engine.seedForTesting(800, 300, filter, color::VideoScopeSignal{});
  ASSERT_TRUE(engine.shouldSample(1, 64, 5.0));
  renderer_->setLastScopedGeneration(4);
  renderer_->resetScopeState();
  const auto state = engine.inspect();
  EXPECT_EQ(state.rangeFilter, color::VideoScopeRangeHintFilter{VideoScopeEngine::kRangeFilterHold});
  EXPECT_FALSE(state.hasRangeFilterKey);
  EXPECT_EQ(state.lastSampleTime, 0.0);
  EXPECT_EQ(state.lightMaxCLL, 800);  // not the maxima
  EXPECT_EQ(renderer_->lastScopedGeneration(), 0u);
}

TEST_F(GpuVideoRendererSettingsTest, PixelFormatCallbackOncePerChangeAndSafeToReplaceWhileCalled) {
  std::vector<p::FourCharCode> told;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  renderer_->setOnScopePixelFormat([&](p::FourCharCode f) {
    told.push_back(f);
    inCallback = true;
    while (!release) std::this_thread::yield();
  });
  std::thread render([&] { renderer_->notifyScopePixelFormat(fourCC("420v")); });
  while (!inCallback) std::this_thread::yield();
  // The render holds its own copy of the old callback.
  renderer_->setOnScopePixelFormat([&](p::FourCharCode f) { told.push_back(f + 1); });
  release = true;
  render.join();
  renderer_->notifyScopePixelFormat(fourCC("420v"));
  renderer_->notifyScopePixelFormat(fourCC("x420"));
  EXPECT_EQ(told, (std::vector<p::FourCharCode>{fourCC("420v"), fourCC("x420") + 1}));
}

TEST_F(GpuVideoRendererSettingsTest, ScopeSignalAssumesBT2020ForHDRWithoutPrimaries) {
  auto buffer = *p::PixelBuffer::create(fourCC("x420"), 16, 8);
  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey,
                            std::string{color::cvTransferFunction(VTTransferFunction::hlg)});
  const auto hlg = renderer_->scopeSignal(*buffer);
  ASSERT_TRUE(hlg.has_value());
  EXPECT_EQ(hlg->gamut(), color::VideoScopeGamut::rec2020);
  EXPECT_EQ(hlg->depth, 10);
  renderer_->setScopeStreamPrimaries(VTColorPrimaries::displayP3);
  EXPECT_EQ(renderer_->scopeSignal(*buffer)->gamut(), color::VideoScopeGamut::p3);
  buffer->attachments().set(p::kCVImageBufferColorPrimariesKey,
                            std::string{color::cvColorPrimaries(VTColorPrimaries::bt709)});
  EXPECT_EQ(renderer_->scopeSignal(*buffer)->gamut(), color::VideoScopeGamut::rec709);
  EXPECT_FALSE(renderer_->scopeSignal(**p::PixelBuffer::create(fourCC("BGRA"), 4, 4)).has_value());
}

class GpuVideoRendererReleaseTest : public gpu::testing::GpuTest {};

TEST_F(GpuVideoRendererReleaseTest, ReleasedWhileItsProgramsStillCompile) {
  // The real programs, released before their compilation can have ended:
  // the driver must not lose the context in the middle of a link.
  auto renderer = GpuVideoRenderer::create({.shareWith = &context()});
  ASSERT_NE(renderer, nullptr);
  renderer.reset();
}

}  // namespace
}  // namespace qel::media
