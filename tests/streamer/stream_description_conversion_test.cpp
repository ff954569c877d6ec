// What the stream sender publishes, made from what a sending session
// reports: the wire video block and the colour message.
#include "services/streamer/stream_description_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qel::services {
namespace stream_description_conversion_test {

using transport::ColorConfig;
using Fraction = std::pair<std::int64_t, std::int64_t>;

TEST(StreamDescriptionConversion, FrameRatesTravelAsTheirFraction) {
  // A rounded decimal must find its exact broadcast fraction: 30000/1001 is 29.97003, yet 29.97
  // gives the same pair. Other rates are reduced, as 12.5 becomes 25/2. Zero, negative,
  // non-finite, very small and very large rates have no fraction.
  const struct {
    double rate;
    std::optional<Fraction> fraction;
  } cases[] = {
      {25, Fraction{25, 1}},
      {120, Fraction{120, 1}},
      {30000.0 / 1001, Fraction{30000, 1001}},
      {29.97, Fraction{30000, 1001}},
      {59.94, Fraction{60000, 1001}},
      {23.976, Fraction{24000, 1001}},
      {12.5, Fraction{25, 2}},
      {0.25, Fraction{1, 4}},
      {0, std::nullopt},
      {-25, std::nullopt},
      {0.0001, std::nullopt},
      {2'000'000, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frameRateFraction(c.rate), c.fraction) << c.rate;
}

// Fields that aren't set here keep what the configuration and its summary give them. The tests
// compare those with the summary instead of with fixed numbers.
core::StreamMetadata::VideoMetadata hevcSummary() {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.chromaSubsampling = core::ChromaSubsampling::yuv422;
  config.bitDepth = core::BitDepth::bit10;
  config.width = 320;
  config.height = 180;
  config.frameRate = 25;
  config.bitrate = 4'000'000;
  config.keyframeInterval = 50;
  config.maxPendingFrames = 3;
  return core::StreamMetadata::VideoMetadata::fromEncoderConfig(config);
}

TEST(StreamDescriptionConversion, TheSummaryBecomesTheWireVideoBlockWithItsColour) {
  const auto summary = hevcSummary();
  // The summary and the colour block are separate inputs, joined in the wire block.
  const auto wire = wireVideoConfig(summary, ColorConfig::hlg());
  ASSERT_TRUE(wire.has_value()) << wire.error();
  // The codec changes its name on the way: hevc in the summary is h265 on the wire.
  EXPECT_EQ(wire->codec, transport::SMVideoCodec::h265);
  EXPECT_EQ(wire->chromaSubsampling, transport::ChromaSubsampling::yuv422);
  EXPECT_EQ(wire->bitDepth, 10);
  EXPECT_EQ(wire->width, 320);
  EXPECT_EQ(wire->height, 180);
  // The rate travels twice, as the fraction 25/1 and as the plain number 25.0, and the two must
  // agree.
  EXPECT_EQ(wire->frameRateNumerator, 25);
  EXPECT_EQ(wire->frameRateDenominator, 1);
  EXPECT_EQ(wire->frameRate, 25.0);
  EXPECT_EQ(wire->bitrate, 4'000'000);
  // The maximum rate and the buffer size were not chosen by the test, so they must pass through
  // exactly as the summary holds them.
  EXPECT_EQ(wire->maxBitrate, summary.maxBitrate);
  EXPECT_EQ(wire->vbvBufferSize, summary.vbvBufferSize);
  EXPECT_EQ(wire->keyframeInterval, 50);
  EXPECT_EQ(wire->rateControl, summary.rateControl);
  EXPECT_EQ(wire->maxPendingFrames, 3);
  EXPECT_EQ(wire->maxFrameDelayCount, summary.maxFrameDelayCount);
  EXPECT_EQ(wire->color, ColorConfig::hlg());
  // It is a description the receivers read.
  const auto read = transport::VideoConfig::fromJson(wire->toJson());
  ASSERT_TRUE(read.has_value());
  // Comparing whole blocks catches a field that is written but not read back, or the reverse.
  EXPECT_EQ(*read, *wire);
}

TEST(StreamDescriptionConversion, WhatTheWireCannotCarryIsRefusedWithAText) {
  // Each row breaks one field. Names are matched exactly, so "HEVC" in capitals and "422" without
  // colons are refused. The rate in the last text has six decimals, so 0 appears as 0.000000.
  const struct {
    const char* codec;
    const char* chroma;
    std::int64_t depth;
    double rate;
    const char* error;
  } cases[] = {
      {"vp9", "4:2:0", 8, 25, "unknown video codec 'vp9'"},
      {"HEVC", "4:2:0", 8, 25, "unknown video codec 'HEVC'"},
      {"hevc", "422", 10, 25, "unknown chroma subsampling '422'"},
      {"h264", "4:2:0", 12, 25, "unsupported bit depth 12"},
      {"h264", "4:2:0", 8, 0, "unsupported frame rate 0.000000"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh valid summary, so nothing carries over from the row before.
    auto summary = hevcSummary();
    summary.codec = c.codec;
    summary.chromaSubsampling = c.chroma;
    summary.bitDepth = c.depth;
    summary.frameRate = c.rate;
    const auto wire = wireVideoConfig(summary, ColorConfig::rec709());
    ASSERT_FALSE(wire.has_value()) << c.error;
    EXPECT_EQ(wire.error(), c.error);
  }
}

// Keeps the light levels of the HDR10 block and replaces both mastering luminances; an empty
// argument removes that value.
ColorConfig pqWith(std::optional<double> maxLuminance, std::optional<double> minLuminance) {
  ColorConfig block = ColorConfig::hdr10();
  block.maxMasteringLuminance = maxLuminance;
  block.minMasteringLuminance = minLuminance;
  return block;
}

// A BT.709 block with a light level that makes sense only for HDR, to show that SDR colour yields
// no HDR metadata even when a level is present.
ColorConfig sdrWithLightLevels() {
  ColorConfig block = ColorConfig::rec709();
  block.maxContentLightLevel = 1000;
  return block;
}

TEST(StreamDescriptionConversion, TheColourMessageCarriesTheBlocksConfigurationAndHDRMetadata) {
  color::HDRMetadata hdr10;
  hdr10.maxContentLightLevel = 1000;
  hdr10.maxFrameAverageLightLevel = 400;
  hdr10.maxDisplayMasteringLuminance = 1000;
  hdr10.minDisplayMasteringLuminance = 1;
  // The exact code counts steps of 0.0001 candela per square metre: 1000 divided by 0.0001 is
  // 10,000,000.
  hdr10.exactMaxLuminanceCode = 10'000'000;
  // What remains when the mastering luminances can't be used: the pair is dropped as a whole and
  // the two light levels stay.
  color::HDRMetadata lightLevelsOnly;
  lightLevelsOnly.maxContentLightLevel = 1000;
  lightLevelsOnly.maxFrameAverageLightLevel = 400;

  // The three luminance rows each spoil the pair in another way: a maximum of 0.0001 below a
  // minimum of 1000, a missing minimum, and a maximum that is NaN. One good value isn't enough to
  // keep the pair.
  const struct {
    const char* name;
    ColorConfig block;
    color::TransferFunction transfer;
    color::WhitePoint whitePoint;
    std::optional<color::HDRMetadata> hdr;
  } cases[] = {
      {"rec709", ColorConfig::rec709(), color::TransferFunction::gamma24, color::WhitePoint::d65, std::nullopt},
      {"hdr10", ColorConfig::hdr10(), color::TransferFunction::pq, color::WhitePoint::d65, hdr10},
      {"hlg", ColorConfig::hlg(), color::TransferFunction::hlg, color::WhitePoint::d65, std::nullopt},
      {"dci-p3", ColorConfig::dciP3(), ColorConfig::dciP3().colorConfiguration().transfer, color::kDCIWhitePoint,
       std::nullopt},
      {"reversed luminances", pqWith(0.0001, 1000.0), color::TransferFunction::pq, color::WhitePoint::d65,
       lightLevelsOnly},
      {"one luminance", pqWith(1000.0, std::nullopt), color::TransferFunction::pq, color::WhitePoint::d65,
       lightLevelsOnly},
      {"NaN luminance", pqWith(std::nan(""), 0.0001), color::TransferFunction::pq, color::WhitePoint::d65,
       lightLevelsOnly},
      {"SDR light levels", sdrWithLightLevels(), color::TransferFunction::gamma24, color::WhitePoint::d65,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = colorMetadataMessage(c.block);
    EXPECT_EQ(message.type, "color_metadata") << c.name;
    // Primaries have no column in the table because they must equal those of the block's own
    // configuration.
    EXPECT_EQ(message.configuration.primaries, c.block.colorConfiguration().primaries) << c.name;
    EXPECT_EQ(message.configuration.transfer, c.transfer) << c.name;
    EXPECT_EQ(message.configuration.whitePoint, c.whitePoint) << c.name;
    EXPECT_EQ(message.configuration.hdrMetadata, c.hdr) << c.name;
    // Each message is also encoded and decoded, so the rows with unusable luminances must still
    // give bytes that a receiver can read.
    const auto bytes = message.encoded();
    ASSERT_TRUE(bytes.has_value()) << c.name;
    const auto read = color::ColorMetadataMessage::decode(*bytes);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->configuration.transfer, c.transfer) << c.name;
  }
}

TEST(StreamDescriptionConversion, AnEncodersContractAndMasteringDisplayReachTheColourMessage) {
  // Follows the colour along its whole path: configuration to contract, contract and mastering
  // metadata to block, block to message.
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.bitDepth = core::BitDepth::bit10;
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  const auto block =
      ColorConfig::fromContract(config.colorContract(), core::EncoderHDRMetadata::defaultBT2020(), std::nullopt);
  // The last two checks dereference these primaries, so the test stops here if they are missing.
  ASSERT_TRUE(block.masteringDisplayPrimaries.has_value());

  const auto message = colorMetadataMessage(block);
  // The encoder's contract must arrive unchanged beside the derived configuration.
  EXPECT_EQ(message.configuration.signalColor, config.colorContract());
  ASSERT_TRUE(message.configuration.hdrMetadata.has_value());
  const auto& hdr = *message.configuration.hdrMetadata;
  // The message holds this luminance as a whole number, so the block's floating-point value is
  // rounded before the comparison.
  EXPECT_EQ(hdr.maxDisplayMasteringLuminance, static_cast<std::uint32_t>(std::round(*block.maxMasteringLuminance)));
  EXPECT_EQ(hdr.displayPrimaries, block.masteringDisplayPrimaries->displayPrimaries);
  EXPECT_EQ(hdr.masteringWhitePoint, block.masteringDisplayPrimaries->whitePoint);
}

}  // namespace stream_description_conversion_test
}  // namespace qel::services
