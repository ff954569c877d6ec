#include "color/hdr_display_manager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "color/color_log.hpp"
#include "support/log_capture.hpp"

namespace qel::color {
namespace {

using platform::MemoryPresentationLayer;
using platform::PresentationHDRMetadata;
using platform::PresentationPixelFormat;
using platform::ScreenDynamicRange;

// Captures the colour logger for one test and puts it back afterwards.
class HDRDisplayManagerTest : public ::testing::Test {
 protected:
  std::vector<std::string>& logged() { return capture_.messages(); }

 private:
  test_support::LogCapture capture_{colorLogger()};
};

TEST_F(HDRDisplayManagerTest, AFreshManagerWithoutAScreenHasNoHeadroom) {
  const HDRDisplayManager manager;
  EXPECT_EQ(manager.edrHeadroom(), 1.0f);
  EXPECT_FALSE(manager.isEDRActive());
  EXPECT_EQ(manager.currentTransfer(), TransferFunction::srgb);
  EXPECT_TRUE(logged().empty());

  const HDRDisplayManager onAnHDRScreen([] { return ScreenDynamicRange{2.5f, 4.0f}; });
  EXPECT_EQ(onAnHDRScreen.edrHeadroom(), 2.5f);
  EXPECT_TRUE(onAnHDRScreen.isEDRActive());
}

TEST_F(HDRDisplayManagerTest, StoresSanitisedHeadroomAndLogsEachChangeOnce) {
  struct Case {
    float given;
    float stored;
    bool active;
  };
  const Case cases[] = {
      {0.5f, 1.0f, false},
      {std::numeric_limits<float>::infinity(), 1.0f, false},
      {-std::numeric_limits<float>::infinity(), 1.0f, false},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f, false},
      {1.05f, 1.05f, false},
      {1.06f, 1.06f, true},
      {16.0f, 16.0f, true},
  };
  for (const auto& [given, stored, active] : cases) {
    HDRDisplayManager manager;
    manager.setHeadroom(given);
    EXPECT_EQ(manager.edrHeadroom(), stored) << given;
    EXPECT_EQ(manager.isEDRActive(), active) << given;
  }

  logged().clear();
  HDRDisplayManager manager;
  manager.setHeadroom(2.0f);
  manager.setHeadroom(2.0f);
  manager.setHeadroom(0.25f);
  EXPECT_EQ(logged(), (std::vector<std::string>{"EDR headroom updated: 2.00", "EDR headroom updated: 1.00"}));
}

TEST_F(HDRDisplayManagerTest, MeasuresTheLayersScreenOrElseTheMainScreen) {
  struct Case {
    std::optional<ScreenDynamicRange> layerScreen;
    std::optional<ScreenDynamicRange> mainScreen;
    float headroom;
  };
  const Case cases[] = {
      {ScreenDynamicRange{3.0f, 4.0f}, std::nullopt, 3.0f},
      {ScreenDynamicRange{1.0f, 4.0f}, std::nullopt, 4.0f},  // EDR not engaged yet: the potential counts
      {ScreenDynamicRange{1.05f, 2.0f}, std::nullopt, 2.0f},
      {ScreenDynamicRange{1.04f, 1.02f}, std::nullopt, 1.04f},
      {ScreenDynamicRange{1.0f, 1.0f}, ScreenDynamicRange{5.0f, 5.0f}, 1.0f},
      {std::nullopt, ScreenDynamicRange{2.0f, 8.0f}, 2.0f},
      {std::nullopt, std::nullopt, 1.0f},
  };
  for (const auto& [layerScreen, mainScreen, headroom] : cases) {
    std::optional<ScreenDynamicRange> main;  // the constructor measures with no main screen
    HDRDisplayManager manager([&] { return main; });
    main = mainScreen;
    const MemoryPresentationLayer layer(layerScreen);
    manager.updateHeadroom(&layer);
    EXPECT_EQ(manager.edrHeadroom(), headroom);
  }
  HDRDisplayManager manager([] { return ScreenDynamicRange{6.0f, 6.0f}; });
  manager.setHeadroom(1.0f);
  manager.updateHeadroom(nullptr);
  EXPECT_EQ(manager.edrHeadroom(), 6.0f);
}

TEST_F(HDRDisplayManagerTest, ConfiguresPQLayersWithMasteringLuminances) {
  HDRDisplayManager manager;
  MemoryPresentationLayer layer;
  layer.setEDRMetadata(PresentationHDRMetadata::hlg());
  manager.configure(layer, TransferFunction::pq, std::nullopt, std::nullopt);
  EXPECT_EQ(manager.currentTransfer(), TransferFunction::pq);
  ASSERT_TRUE(layer.colorSpace().has_value());
  EXPECT_EQ(layer.colorSpace()->name, platform::kCGColorSpaceITUR_2100_PQ);
  EXPECT_EQ(layer.pixelFormat(), PresentationPixelFormat::rgba16Float);
  EXPECT_TRUE(layer.wantsExtendedDynamicRangeContent());
  EXPECT_EQ(layer.edrMetadata(), std::nullopt);
  EXPECT_EQ(logged().back(), "Configured PQ output (itur_2100_PQ colorspace)");

  const MasteringDisplayInfo mastering{DisplayPrimaries::rec2020, WhitePoint::d65, 10'000'000, 50};
  manager.configure(layer, TransferFunction::pq, std::nullopt, mastering);
  EXPECT_EQ(layer.edrMetadata(), PresentationHDRMetadata::hdr10(0.005f, 1000.0f, 100.0f));

  // HDR metadata counts the peak in whole cd/m² and the black in 0.0001 cd/m².
  HDRMetadata metadata = HDRMetadata::hdr10Peak4000;
  manager.configure(layer, TransferFunction::pq, metadata, std::nullopt);
  EXPECT_EQ(layer.edrMetadata(), PresentationHDRMetadata::hdr10(0.005f, 4000.0f, 100.0f));
  // The mastering display wins over the stream's metadata.
  manager.configure(layer, TransferFunction::pq, metadata, mastering);
  EXPECT_EQ(layer.edrMetadata(), PresentationHDRMetadata::hdr10(0.005f, 1000.0f, 100.0f));
  // Black not below peak: no metadata.
  metadata.maxDisplayMasteringLuminance = 0;
  manager.configure(layer, TransferFunction::pq, metadata, std::nullopt);
  EXPECT_EQ(layer.edrMetadata(), std::nullopt);
}

TEST_F(HDRDisplayManagerTest, ConfiguresHLGAndSDRLayers) {
  HDRDisplayManager manager;
  MemoryPresentationLayer layer;
  manager.configure(layer, TransferFunction::hlg, HDRMetadata::hdr10Default, std::nullopt);
  EXPECT_EQ(layer.colorSpace()->name, platform::kCGColorSpaceITUR_2100_HLG);
  EXPECT_EQ(layer.pixelFormat(), PresentationPixelFormat::rgba16Float);
  EXPECT_TRUE(layer.wantsExtendedDynamicRangeContent());
  EXPECT_EQ(layer.edrMetadata(), PresentationHDRMetadata::hlg());
  EXPECT_EQ(logged().back(), "Configured HLG output (itur_2100_HLG colorspace)");

  // Leaving HDR: half-float becomes 8-bit, and everything HDR is cleared.
  for (auto transfer : {TransferFunction::srgb, TransferFunction::gamma24, TransferFunction::gamma26}) {
    manager.configure(layer, TransferFunction::hlg, std::nullopt, std::nullopt);
    manager.configure(layer, transfer, HDRMetadata::hdr10Default, std::nullopt);
    EXPECT_EQ(manager.currentTransfer(), transfer);
    EXPECT_EQ(layer.colorSpace()->name, platform::kCGColorSpaceSRGB);
    EXPECT_EQ(layer.pixelFormat(), PresentationPixelFormat::bgra8Unorm);
    EXPECT_FALSE(layer.wantsExtendedDynamicRangeContent());
    EXPECT_EQ(layer.edrMetadata(), std::nullopt);
    EXPECT_EQ(logged().back(), "Configured default SDR output (sRGB colorspace)");
  }
  // A 10-bit SDR layer keeps its format.
  layer.setPixelFormat(PresentationPixelFormat::bgr10a2Unorm);
  manager.configure(layer, TransferFunction::srgb, std::nullopt, std::nullopt);
  EXPECT_EQ(layer.pixelFormat(), PresentationPixelFormat::bgr10a2Unorm);
}

TEST_F(HDRDisplayManagerTest, HeadroomScalePerTransfer) {
  struct Case {
    float headroom;
    TransferFunction transfer;
    float scale;
  };
  const Case cases[] = {
      {1.0f, TransferFunction::pq, 0.0203f},
      {1.05f, TransferFunction::pq, 0.0203f},
      {2.0f, TransferFunction::pq, 2.0f / 49.261086f},
      {60.0f, TransferFunction::pq, 1.0f},
      {1.0f, TransferFunction::hlg, 1.0f},
      {1.05f, TransferFunction::hlg, 1.0f},
      {1.06f, TransferFunction::hlg, 1.06f},
      {4.0f, TransferFunction::hlg, 4.0f},
      {4.0f, TransferFunction::srgb, 1.0f},
      {4.0f, TransferFunction::gamma24, 1.0f},
  };
  for (const auto& [headroom, transfer, scale] : cases) {
    HDRDisplayManager manager;
    manager.setHeadroom(headroom);
    EXPECT_FLOAT_EQ(manager.headroomScale(transfer), scale) << headroom;
  }
  HDRDisplayManager manager;
  manager.setHeadroom(2.0f);
  EXPECT_NEAR(manager.headroomScale(TransferFunction::pq), 0.0406f, 1e-6f);
}

TEST_F(HDRDisplayManagerTest, ShaderParameters) {
  HDRDisplayManager manager;
  manager.setHeadroom(3.0f);
  struct Case {
    TransferFunction transfer;
    MatrixCoefficients matrix;
    core::SignalRange range;
    HDRShaderParameters expected;
  };
  const Case cases[] = {
      {TransferFunction::pq, MatrixCoefficients::bt2020nc, core::SignalRange::video, {0, 1, false, 10, 0.5, 3.0f}},
      {TransferFunction::hlg, MatrixCoefficients::bt2020c, core::SignalRange::full, {1, 1, true, 10, 0.5, 3.0f}},
      {TransferFunction::gamma24, MatrixCoefficients::bt709, core::SignalRange::video, {2, 0, false, 10, 0.5, 3.0f}},
      {TransferFunction::srgb, MatrixCoefficients::bt601, core::SignalRange::full, {2, 2, true, 10, 0.5, 3.0f}},
  };
  for (const auto& [transfer, matrix, range, expected] : cases) {
    EXPECT_EQ(manager.shaderParameters(transfer, matrix, range, 10, 0.5), expected);
  }
}

}  // namespace
}  // namespace qel::color
