/*
 * Checks how a stream's colour block becomes the colour configuration used for playback, and how
 * that is adjusted for output signalling. A signal colour contract on the block overrides the
 * block's own transfer, and the resulting transfer decides whether HDR metadata is attached at
 * all. The metadata itself comes from the block's mastering luminance pair and light levels, and a
 * pair that fails the checks is dropped as a whole. Most tests start from the PQ or HLG block
 * built by the first helper and vary one aspect of it.
 */
#include "transport/playback/native_playback_color_configuration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "color/color_log.hpp"
#include "support/log_capture.hpp"

namespace qel::transport {
namespace {

namespace Colour = NativePlaybackColorConfiguration;
using color::ColorPrimaries;
using color::HDRMetadata;
using color::MatrixCoefficients;
using color::TransferFunction;

// Light levels, mastering primaries and the contract stay unset, so with no luminance pair a PQ
// block yields no metadata.
ColorConfig block(SMTransferFunction transfer, std::optional<double> max = {}, std::optional<double> min = {}) {
  ColorConfig config;
  config.primaries = SMColorPrimaries::rec2020;
  config.transferFunction = transfer;
  config.matrixCoefficients = SMMatrixCoefficients::bt2020ncl;
  config.maxMasteringLuminance = max;
  config.minMasteringLuminance = min;
  return config;
}

core::VideoColorContract contract(core::VTColorPrimaries primaries, core::VTTransferFunction transfer) {
  return {primaries, transfer, core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video};
}

TEST(NativePlaybackColorConfiguration, AcceptedMasteringLuminanceBecomesItsCodes) {
  auto config = block(SMTransferFunction::pq, 1000, 0.005);
  config.maxContentLightLevel = 800;
  config.masteringDisplayPrimaries =
      MasteringDisplayPrimaries{color::DisplayPrimaries::rec2020, color::WhitePoint::d65};
  const auto configuration = Colour::make(config);
  EXPECT_EQ(configuration.transfer, TransferFunction::pq);
  EXPECT_EQ(configuration.primaries, ColorPrimaries::rec2020);
  EXPECT_EQ(configuration.matrix, MatrixCoefficients::bt2020nc);
  ASSERT_TRUE(configuration.hdrMetadata);
  // The minimum is stored in steps of 0.0001, so 0.005 becomes 50. The peak is stored twice: as
  // the whole number 1000, and as an exact code in the same fine steps, 1000 * 10,000 =
  // 10,000,000.
  EXPECT_EQ(*configuration.hdrMetadata,
            (HDRMetadata{800, 0, 1000, 50, color::DisplayPrimaries::rec2020, color::WhitePoint::d65, 10'000'000}));

  // A fractional peak shows why both forms exist: 1000.4 rounds to 1000 in the whole-number field,
  // while the exact code keeps the fraction as 10,004,000.
  const auto finer = Colour::admittedHDRMetadata(block(SMTransferFunction::pq, 1000.4, 0.005));
  ASSERT_TRUE(finer);
  EXPECT_EQ(finer->maxDisplayMasteringLuminance, 1000u);
  EXPECT_EQ(finer->exactMaxLuminanceCode, 10'004'000u);
  EXPECT_EQ(finer->displayPrimaries, std::nullopt);
  // Both policies give the same result.
  EXPECT_EQ(Colour::make(config, NativePlaybackHDRMetadataPolicy::perFieldDefaults),
            Colour::make(config, NativePlaybackHDRMetadataPolicy::completeMetadataOrStandard));
}

TEST(NativePlaybackColorConfiguration, RejectedLuminanceLeavesOnlyTheLightLevels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several rows fail only after conversion. 0.4 rounds to a peak of 0. 429496.8 * 10,000 is
  // 4,294,968,000, just past the 32-bit maximum of 4,294,967,295. 1 and 0.99999999 are different
  // values, but both round to code 10,000, so the peak would no longer lie above the minimum.
  const struct {
    const char* name;
    std::optional<double> max;
    std::optional<double> min;
  } rejected[] = {
      {"peak rounds to 0", 0.4, 0},
      {"min equals max", 100, 100},
      {"above the 32-bit code", 429496.8, 0.005},
      {"only max", 1000, std::nullopt},
      {"only min", std::nullopt, 0.005},
      {"negative min", 1000, -0.001},
      {"NaN max", nan, 0.005},
      {"NaN min", 1000, nan},
      {"codes collide", 1, 0.99999999},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    auto config = block(SMTransferFunction::pq, c.max, c.min);
    // Primaries are supplied so that the checks below also prove they go when the luminance pair
    // is rejected.
    config.masteringDisplayPrimaries =
        MasteringDisplayPrimaries{color::DisplayPrimaries::rec2020, color::WhitePoint::d65};
    EXPECT_EQ(Colour::admittedHDRMetadata(config), std::nullopt);
    config.maxContentLightLevel = 1000;
    // A light level survives the rejection: 1000 is kept, while both luminances are 0 and the
    // primaries, white point and exact code are empty.
    EXPECT_EQ(Colour::admittedHDRMetadata(config), (HDRMetadata{1000, 0, 0, 0, {}, {}, {}}));
  }
  // The boundary from the accepted side: 429496.7295 gives exactly the largest 32-bit code, and a
  // minimum of 0 is allowed.
  EXPECT_TRUE(Colour::admittedHDRMetadata(block(SMTransferFunction::pq, 429496.7295, 0)));
}

TEST(NativePlaybackColorConfiguration, ARejectedPairIsLoggedOncePerProcess) {
  const test_support::LogCapture capture(color::colorLogger());
  // Each of the three calls has a peak but no minimum, so each one rejects its pair.
  for (int i = 0; i < 3; ++i) Colour::make(block(SMTransferFunction::pq, 1000, std::nullopt));
  // Once for the whole process: an earlier test may already have used it.
  EXPECT_LE(capture.messages().size(), 1u);
  for (const auto& message : capture.messages()) EXPECT_EQ(message, Colour::kRejectedLuminanceMessage);
}

TEST(NativePlaybackColorConfiguration, OnlyPQCarriesMetadataAndAContractsTransferDecides) {
  // The pair and the light level would both be accepted under PQ, so it is the HLG transfer alone
  // that keeps the metadata out.
  auto hlg = block(SMTransferFunction::hlg, 1000, 0.005);
  hlg.maxContentLightLevel = 1000;
  EXPECT_EQ(Colour::make(hlg).hdrMetadata, std::nullopt);

  EXPECT_EQ(Colour::make(block(SMTransferFunction::pq)).hdrMetadata, std::nullopt);  // no pair, no levels

  auto pqWithHLGContract = block(SMTransferFunction::pq, 1000, 0.005);
  // The block says PQ but its contract says HLG. The contract wins, which also removes the
  // metadata, and the contract itself is carried into the result.
  pqWithHLGContract.signalColor = contract(core::VTColorPrimaries::bt2020, core::VTTransferFunction::hlg);
  const auto fromContract = Colour::make(pqWithHLGContract);
  EXPECT_EQ(fromContract.transfer, TransferFunction::hlg);
  EXPECT_EQ(fromContract.hdrMetadata, std::nullopt);
  EXPECT_EQ(fromContract.signalColor, pqWithHLGContract.signalColor);

  // The reverse case: a gamma 2.4 block gains metadata because its contract says PQ, with the
  // luminance values still taken from the block.
  auto pqContract = block(SMTransferFunction::gamma24, 1000, 0.005);
  pqContract.signalColor = contract(core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq);
  ASSERT_TRUE(Colour::make(pqContract).hdrMetadata);
  EXPECT_EQ(Colour::make(pqContract).transfer, TransferFunction::pq);
}

TEST(NativePlaybackColorConfiguration, BlocksWithoutAContractMapFieldByField) {
  // Starts from an empty block instead of the helper, so that no contract is present and each
  // field set here has to be mapped by itself.
  ColorConfig config;
  config.primaries = SMColorPrimaries::dciP3;
  config.transferFunction = SMTransferFunction::gamma22;
  config.whitePoint = SMWhitePoint::dci;
  config.signalRange = SMSignalRange::full;
  config.matrixCoefficients = SMMatrixCoefficients::bt2020cl;
  const auto configuration = Colour::make(config);
  EXPECT_EQ(configuration.primaries, ColorPrimaries::dciP3);
  // Gamma 2.2 comes out as the sRGB transfer.
  EXPECT_EQ(configuration.transfer, TransferFunction::srgb);
  EXPECT_EQ(configuration.matrix, MatrixCoefficients::bt2020c);
  EXPECT_EQ(configuration.range, core::SignalRange::full);
  EXPECT_EQ(configuration.whitePoint, color::kDCIWhitePoint);
  EXPECT_EQ(configuration.signalColor, std::nullopt);
  EXPECT_EQ(ColorConfig{}.colorConfiguration(), color::ColorConfiguration());
}

TEST(NativePlaybackColorConfiguration, HDROutputIsSignalledWithBT2020PrimariesAndNoContract) {
  // P3 primaries with an HDR transfer are replaced by Rec. 2020 for signalling. The contract has
  // to go as well, since it would still name P3.
  const color::ColorConfiguration hlgP3(contract(core::VTColorPrimaries::displayP3, core::VTTransferFunction::hlg));
  const auto signalled = Colour::makeOutputSignalingConfiguration(hlgP3);
  EXPECT_EQ(signalled.primaries, ColorPrimaries::rec2020);
  EXPECT_EQ(signalled.transfer, TransferFunction::hlg);
  EXPECT_EQ(signalled.signalColor, std::nullopt);

  const color::ColorConfiguration sdr(contract(core::VTColorPrimaries::displayP3, core::VTTransferFunction::srgb));
  // The same P3 primaries with an SDR transfer come back unchanged, contract included.
  EXPECT_EQ(Colour::makeOutputSignalingConfiguration(sdr), sdr);
}

}  // namespace
}  // namespace qel::transport
