/*
 * Checks the encoder configuration value type: how it is built, what it derives from its fields
 * and when two of them are equal. Many cases take a fresh 10 Mbit/s VBR baseline, change a field
 * or two and compare the result with a figure worked out by hand. The derivations feed one
 * another: gain and cap shape the average bitrate, which with the burst multiplier and window
 * gives the byte limit. The last cases build a configuration from a session profile, with and
 * without a source. Doubles are compared exactly, so reordered arithmetic can break a case.
 */
#include "core/video_encoder_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/session_profile.hpp"
#include "core/video_source_info.hpp"

namespace qel::core {
namespace {

using platform::fourCC;

// NaN compares unequal even to itself, so the tables below use it as an input and never as an
// expected result.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// As a double this rounds up to 2^63, one past the int64 range, so a product computed in floating
// point has to be limited before it is converted back.
constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();

// Leaves the optional overrides unset, so the burst multiplier and the window come out at their
// VBR defaults of 2.0 and 0.2 s. Many expected figures below are worked out from the 10 Mbit/s set
// here, so a change to it means recomputing them.
VideoEncoderConfig vbr10Mbit() {
  VideoEncoderConfig config;
  config.codec = VideoCodec::hevc;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 25.0;
  config.bitrate = 10'000'000;
  config.keyframeInterval = 50;
  config.rateControl = RateControl::vbr;
  config.behaviorMode = EncoderBehaviorMode::balanced;
  config.maxPendingFrames = 3;
  return config;
}

// Meets the five conditions for the one-second window at once: HEVC and VBR from the baseline, and
// fidelity mode, 10 bits and 4:4:4 set here. Dropping one of them brings the window back to 0.2 s.
VideoEncoderConfig masteringConfig() {
  VideoEncoderConfig config = vbr10Mbit();
  config.behaviorMode = EncoderBehaviorMode::fidelity;
  config.bitDepth = BitDepth::bit10;
  config.chromaSubsampling = ChromaSubsampling::yuv444;
  return config;
}

// The long argument list has neighbours of the same type that the compiler would let a caller
// swap. Such neighbours get different values here, such as 3840 and 2160 or 1.5, 0.5 and 1.25, so
// a mix-up inside make shows as a mismatch.
TEST(VideoEncoderConfigMake, StoresEveryFieldInDeclarationOrder) {
  const EncoderHDRMetadata hdr = EncoderHDRMetadata::defaultDisplayP3();
  const VideoEncoderConfig made = VideoEncoderConfig::make(
      VideoCodec::hevc, 3840, 2160, 59.94, 45'000'000, 120, BitDepth::bit10, ChromaSubsampling::yuv422,
      RateControl::crf, EncodingPreset::balanced, EncoderBehaviorMode::fidelity, SignalRange::full, false, 7, 1.5, 0.5,
      1.25, 60'000'000, VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, hdr);
  // Designated initialisers tie each value to a field name, which makes this side independent of
  // the argument order of make. The interval of 120 survives because allIntra is false.
  const VideoEncoderConfig expected{
      .codec = VideoCodec::hevc,
      .width = 3840,
      .height = 2160,
      .frameRate = 59.94,
      .bitrate = 45'000'000,
      .keyframeInterval = 120,
      .bitDepth = BitDepth::bit10,
      .chromaSubsampling = ChromaSubsampling::yuv422,
      .rateControl = RateControl::crf,
      .encodingPreset = EncodingPreset::balanced,
      .behaviorMode = EncoderBehaviorMode::fidelity,
      .signalRange = SignalRange::full,
      .allIntra = false,
      .maxPendingFrames = 7,
      .dataRateLimitBurstMultiplier = 1.5,
      .dataRateLimitWindowSeconds = 0.5,
      .averageBitrateGain = 1.25,
      .averageBitrateCap = 60'000'000,
      .colorPrimaries = VTColorPrimaries::bt2020,
      .transferFunction = VTTransferFunction::pq,
      .matrixCoefficients = VTMatrixCoefficients::bt2020nc,
      .hdrMetadata = hdr,
  };
  EXPECT_EQ(made, expected);
}

TEST(VideoEncoderConfigMake, AllIntraForcesKeyframeIntervalOfOne) {
  // Varies only the all-intra flag, so the difference between the two intervals below can have no
  // other cause.
  auto make = [](bool allIntra) {
    return VideoEncoderConfig::make(VideoCodec::h264, 1920, 1080, 25.0, 10'000'000, 60, BitDepth::bit8,
                                    ChromaSubsampling::yuv420, RateControl::vbr, EncodingPreset::quality,
                                    EncoderBehaviorMode::balanced, SignalRange::video, allIntra, 3, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, VTColorPrimaries::bt709,
                                    VTTransferFunction::bt709, VTMatrixCoefficients::bt709, std::nullopt);
  };
  EXPECT_EQ(make(true).keyframeInterval, 1);
  EXPECT_EQ(make(false).keyframeInterval, 60);
  // Only construction enforces the rule; a later assignment is taken as is.
  VideoEncoderConfig config = make(true);
  config.keyframeInterval = 60;
  EXPECT_EQ(config.keyframeInterval, 60);
}

// A finite positive multiplier is limited to the range 1 to 4, so 0.5 becomes 1.0 and 9.0 becomes
// 4.0. Zero, negative and non-finite values count as unset and give the default of the rate
// control, 2.0 for VBR and 1.0 for CBR and CRF. That is why infinity gives 2.0 here and not the
// upper limit.
TEST(VideoEncoderConfigDerived, BurstMultiplier) {
  struct Case {
    RateControl rateControl;
    std::optional<double> explicitMultiplier;
    double expected;
  };
  const Case cases[] = {
      {RateControl::vbr, std::nullopt, 2.0}, {RateControl::vbr, 0.5, 1.0}, {RateControl::vbr, 9.0, 4.0},
      {RateControl::vbr, 3.0, 3.0},          {RateControl::vbr, nan, 2.0}, {RateControl::vbr, 0.0, 2.0},
      {RateControl::vbr, -3.0, 2.0},         {RateControl::vbr, inf, 2.0}, {RateControl::cbr, std::nullopt, 1.0},
      {RateControl::crf, std::nullopt, 1.0}, {RateControl::cbr, 2.5, 2.5},
  };
  for (const Case& c : cases) {
    // Each row starts from a new baseline, so no override carries over from the row before.
    VideoEncoderConfig config = vbr10Mbit();
    config.rateControl = c.rateControl;
    config.dataRateLimitBurstMultiplier = c.explicitMultiplier;
    EXPECT_EQ(config.effectiveDataRateLimitBurstMultiplier(), c.expected)
        << platform::toWire(c.rateControl) << " " << c.explicitMultiplier.value_or(-1);
  }
}

TEST(VideoEncoderConfigDerived, WindowSeconds) {
  EXPECT_EQ(vbr10Mbit().effectiveDataRateLimitWindowSeconds(), 0.2);
  EXPECT_EQ(masteringConfig().effectiveDataRateLimitWindowSeconds(), 1.0);

  // Each condition of the one-second mastering window matters on its own.
  auto without = [](auto change) {
    VideoEncoderConfig config = masteringConfig();
    change(config);
    return config.effectiveDataRateLimitWindowSeconds();
  };
  EXPECT_EQ(without([](auto& c) { c.chromaSubsampling = ChromaSubsampling::yuv422; }), 0.2);
  EXPECT_EQ(without([](auto& c) { c.behaviorMode = EncoderBehaviorMode::balanced; }), 0.2);
  EXPECT_EQ(without([](auto& c) { c.codec = VideoCodec::h264; }), 0.2);
  EXPECT_EQ(without([](auto& c) { c.bitDepth = BitDepth::bit8; }), 0.2);
  EXPECT_EQ(without([](auto& c) { c.rateControl = RateControl::cbr; }), 0.2);

  struct Case {
    std::optional<double> explicitWindow;
    double expected;
  };
  // Explicit windows are limited to 0.05 to 1.0 s. Starting from the mastering configuration
  // separates a fallback from a limit: 0.0 gives the default of 1.0, where limiting it would have
  // given 0.05.
  const Case cases[] = {{0.01, 0.05}, {3.0, 1.0}, {0.5, 0.5}, {0.0, 1.0}, {nan, 1.0}, {inf, 1.0}};
  for (const Case& c : cases) {
    VideoEncoderConfig config = masteringConfig();
    config.dataRateLimitWindowSeconds = c.explicitWindow;
    // The message dereferences the optional, so each row must hold a value; a row with an unset
    // window would need another way to print it.
    EXPECT_EQ(config.effectiveDataRateLimitWindowSeconds(), c.expected) << *c.explicitWindow;
  }
}

// Under VBR the gain is limited to 2, multiplied with the target and rounded, and only then is the
// cap applied: 10 Mbit/s x 1.5 is 15 Mbit/s, which a cap of 12 Mbit/s brings down to 12. The cap
// bounds the raise and not the target itself, so without a usable gain above 1 a cap of 5 Mbit/s
// leaves 10 Mbit/s alone. CBR and CRF ignore both, and a negative target gives 0.
TEST(VideoEncoderConfigDerived, AverageBitrate) {
  struct Case {
    RateControl rateControl;
    std::int64_t target;
    std::optional<double> gain;
    std::optional<std::int64_t> cap;
    std::int64_t expected;
  };
  const Case cases[] = {
      {RateControl::vbr, 10'000'000, std::nullopt, std::nullopt, 10'000'000},
      {RateControl::vbr, 10'000'000, 1.5, std::nullopt, 15'000'000},
      {RateControl::vbr, 10'000'000, 3.0, std::nullopt, 20'000'000},  // gain limited to 2
      {RateControl::vbr, 10'000'000, 1.5, 12'000'000, 12'000'000},
      {RateControl::vbr, 10'000'000, 1.0, 5'000'000, 10'000'000},  // a gain of 1 raises nothing, caps nothing
      {RateControl::vbr, 10'000'000, nan, 5'000'000, 10'000'000},
      {RateControl::vbr, 10'000'000, inf, 5'000'000, 10'000'000},
      {RateControl::vbr, 3, 1.5, std::nullopt, 5},  // 4.5: halves away from zero
      {RateControl::cbr, 10'000'000, 1.5, std::nullopt, 10'000'000},
      {RateControl::crf, 10'000'000, 1.5, 12'000'000, 10'000'000},
      {RateControl::vbr, -5'000'000, std::nullopt, std::nullopt, 0},
      {RateControl::vbr, -5'000'000, 1.5, std::nullopt, 0},
      // Outside the data model: saturates at the int64 maximum.
      {RateControl::vbr, maxInt, 2.0, std::nullopt, maxInt},
  };
  for (const Case& c : cases) {
    VideoEncoderConfig config = vbr10Mbit();
    config.rateControl = c.rateControl;
    config.averageBitrateGain = c.gain;
    config.averageBitrateCap = c.cap;
    // The target is passed in, so the rows can use targets other than the baseline's own bitrate.
    EXPECT_EQ(config.averageBitrate(c.target), c.expected)
        << platform::toWire(c.rateControl) << " target " << c.target << " gain " << c.gain.value_or(-1);
  }
}

TEST(VideoEncoderConfigDerived, PeakBitrate) {
  struct Case {
    RateControl rateControl;
    std::optional<double> gain;
    std::optional<std::int64_t> cap;
    std::int64_t expected;
  };
  const Case cases[] = {
      {RateControl::vbr, 1.5, 12'000'000, 12'000'000},  // capped average
      {RateControl::vbr, 1.5, 20'000'000, 20'000'000},  // the cap lies above the raised average
      {RateControl::vbr, 1.5, std::nullopt, 15'000'000}, {RateControl::vbr, std::nullopt, 20'000'000, 10'000'000},
      {RateControl::vbr, inf, 20'000'000, 20'000'000},  // average stays at the target, peak takes the cap
      {RateControl::cbr, 1.5, 20'000'000, 10'000'000},
  };
  for (const Case& c : cases) {
    VideoEncoderConfig config = vbr10Mbit();
    config.rateControl = c.rateControl;
    config.averageBitrateGain = c.gain;
    config.averageBitrateCap = c.cap;
    EXPECT_EQ(config.peakBitrate(), c.expected) << c.gain.value_or(-1) << " " << c.cap.value_or(-1);
  }
}

TEST(VideoEncoderConfigDerived, DataRateLimitBytesPerWindow) {
  EXPECT_EQ(vbr10Mbit().dataRateLimitBytesPerWindow(), 500'000);  // 2.0 x 10 Mbit/s / 8 x 0.2 s
  // The mastering window is five times as long, so the limit grows in step: 2.0 x 10 Mbit/s / 8 x
  // 1.0 s.
  EXPECT_EQ(masteringConfig().dataRateLimitBytesPerWindow(), 2'500'000);

  // CBR lowers the default multiplier to 1.0 and keeps the 0.2 s window, which halves the VBR
  // figure.
  VideoEncoderConfig cbr = vbr10Mbit();
  cbr.rateControl = RateControl::cbr;
  EXPECT_EQ(cbr.dataRateLimitBytesPerWindow(), 250'000);

  // The limit builds on the raised average and not on the configured bitrate; 10 Mbit/s would give
  // only 125,000 bytes.
  VideoEncoderConfig raised = vbr10Mbit();
  raised.averageBitrateGain = 1.5;
  raised.dataRateLimitBurstMultiplier = 1.0;
  raised.dataRateLimitWindowSeconds = 0.1;
  EXPECT_EQ(raised.dataRateLimitBytesPerWindow(), 187'500);  // 0.1 x 1 x 15 Mbit/s / 8

  // The largest value each factor can take: 4.0 / 8 x 1.0 s is one half, and half of the saturated
  // average, 2^63 as a double, is exactly 2^62.
  VideoEncoderConfig huge = vbr10Mbit();
  huge.bitrate = maxInt;
  huge.averageBitrateGain = 2.0;
  huge.dataRateLimitBurstMultiplier = 4.0;
  huge.dataRateLimitWindowSeconds = 1.0;
  // At most half the average per window: even a saturated average stays in range.
  EXPECT_EQ(huge.dataRateLimitBytesPerWindow(), std::int64_t{1} << 62);
}

// Bit depth, chroma and range together choose the pixel format. The 8-bit codes mark the range in
// the last letter, the 10-bit ones in the second character, so one cannot be formed from the other
// by a single substitution rule.
TEST(VideoEncoderConfigDerived, PixelFormatByDepthChromaAndRange) {
  struct Row {
    BitDepth depth;
    ChromaSubsampling chroma;
    platform::FourCharCode video;
    platform::FourCharCode full;
  };
  const Row rows[] = {
      {BitDepth::bit8, ChromaSubsampling::yuv420, fourCC("420v"), fourCC("420f")},
      {BitDepth::bit8, ChromaSubsampling::yuv422, fourCC("422v"), fourCC("422f")},
      {BitDepth::bit8, ChromaSubsampling::yuv444, fourCC("444v"), fourCC("444f")},
      {BitDepth::bit10, ChromaSubsampling::yuv420, fourCC("x420"), fourCC("xf20")},
      {BitDepth::bit10, ChromaSubsampling::yuv422, fourCC("x422"), fourCC("xf22")},
      {BitDepth::bit10, ChromaSubsampling::yuv444, fourCC("x444"), fourCC("xf44")},
  };
  for (const Row& row : rows) {
    VideoEncoderConfig config = vbr10Mbit();
    config.bitDepth = row.depth;
    config.chromaSubsampling = row.chroma;
    config.signalRange = SignalRange::video;
    // Compared as text so that a failure prints readable codes instead of integers.
    EXPECT_EQ(platform::fourCCText(config.pixelFormat()), platform::fourCCText(row.video));
    config.signalRange = SignalRange::full;
    EXPECT_EQ(platform::fourCCText(config.pixelFormat()), platform::fourCCText(row.full));
  }
}

// 8-bit and 10-bit 4:2:2 share the Main42210 name, while 4:2:0 and 4:4:4 have a separate name for
// each depth. A lookup by chroma alone, or by depth alone, would fail here.
TEST(VideoEncoderConfigDerived, HevcProfileLevelName) {
  struct Row {
    BitDepth depth;
    ChromaSubsampling chroma;
    const char* name;
  };
  const Row rows[] = {
      {BitDepth::bit8, ChromaSubsampling::yuv420, "HEVC_Main_AutoLevel"},
      {BitDepth::bit10, ChromaSubsampling::yuv420, "HEVC_Main10_AutoLevel"},
      {BitDepth::bit8, ChromaSubsampling::yuv422, "HEVC_Main42210_AutoLevel"},
      {BitDepth::bit10, ChromaSubsampling::yuv422, "HEVC_Main42210_AutoLevel"},
      {BitDepth::bit8, ChromaSubsampling::yuv444, "HEVC_Main444_AutoLevel"},
      {BitDepth::bit10, ChromaSubsampling::yuv444, "HEVC_Main44410_AutoLevel"},
  };
  for (const Row& row : rows) {
    VideoEncoderConfig config = vbr10Mbit();
    config.bitDepth = row.depth;
    config.chromaSubsampling = row.chroma;
    EXPECT_EQ(config.hevcProfileLevelName(), row.name);
  }
}

// The tags come from different standards on purpose of the check: Display P3 primaries with HLG
// and a BT.2020 matrix show that each one is copied by itself and none is inferred from another.
TEST(VideoEncoderConfigDerived, ColorContractCarriesTagsAndRange) {
  VideoEncoderConfig config = vbr10Mbit();
  config.colorPrimaries = VTColorPrimaries::displayP3;
  config.transferFunction = VTTransferFunction::hlg;
  config.matrixCoefficients = VTMatrixCoefficients::bt2020nc;
  config.signalRange = SignalRange::full;
  EXPECT_EQ(config.colorContract(), (VideoColorContract{VTColorPrimaries::displayP3, VTTransferFunction::hlg,
                                                        VTMatrixCoefficients::bt2020nc, SignalRange::full}));
}

// Equality reaches into the optional fields: set against unset differs, and so do two HDR blocks
// that are one unit apart in a single coordinate.
TEST(VideoEncoderConfigEquality, OptionalsAndHdrMetadataCount) {
  const VideoEncoderConfig base = vbr10Mbit();
  EXPECT_EQ(base, vbr10Mbit());

  VideoEncoderConfig capped = base;
  capped.averageBitrateCap = 12'000'000;
  EXPECT_NE(base, capped);

  VideoEncoderConfig hdr = base;
  hdr.hdrMetadata = EncoderHDRMetadata::defaultBT2020();
  VideoEncoderConfig otherHdr = hdr;
  otherHdr.hdrMetadata->whitePointY += 1;
  EXPECT_NE(base, hdr);
  EXPECT_NE(hdr, otherHdr);

  VideoEncoderConfig faster = base;
  // There is no tolerance, so a frame rate that differs by a ten-millionth already makes the
  // configurations unequal.
  faster.frameRate = 25.0000001;
  EXPECT_NE(base, faster);
}

// Only the GOP structure varies. The other defaults differ from the encoder's own fallback figures
// in the tests below, and the HDR preset is set so that any use of it would show up as a colour
// mismatch.
SessionProfile profileWithGOP(GOPStructure gop) {
  SessionProfile profile{};
  profile.video.defaultCodec = VideoCodec::hevc;
  profile.video.defaultBitDepth = BitDepth::bit10;
  profile.video.defaultChroma = ChromaSubsampling::yuv422;
  profile.video.defaultBitrate = 40'000'000;
  profile.video.defaultGOP = gop;
  profile.video.defaultKeyframeInterval = 48;
  profile.video.defaultColorPreset = ColorPreset::hdrPQ;  // not consulted
  return profile;
}

// Without a source the picture falls back to 1920x1080 at 25 frames per second. Codec, depth,
// chroma, bitrate and keyframe interval come from the profile; the remaining fields take fixed
// values, with the optional overrides unset.
TEST(VideoEncoderConfigFromProfile, LongGopWithoutSource) {
  const VideoEncoderConfig config = VideoEncoderConfig::fromProfile(profileWithGOP(GOPStructure::longGOP));
  const VideoEncoderConfig expected{
      .codec = VideoCodec::hevc,
      .width = 1920,
      .height = 1080,
      .frameRate = 25.0,
      .bitrate = 40'000'000,
      .keyframeInterval = 48,
      .bitDepth = BitDepth::bit10,
      .chromaSubsampling = ChromaSubsampling::yuv422,
      .rateControl = RateControl::vbr,
      .encodingPreset = EncodingPreset::quality,
      .behaviorMode = EncoderBehaviorMode::balanced,
      .signalRange = SignalRange::video,
      .allIntra = false,
      .maxPendingFrames = 3,
      .dataRateLimitBurstMultiplier = std::nullopt,
      .dataRateLimitWindowSeconds = std::nullopt,
      .averageBitrateGain = std::nullopt,
      .averageBitrateCap = std::nullopt,
      .colorPrimaries = VTColorPrimaries::bt709,
      .transferFunction = VTTransferFunction::bt709,
      .matrixCoefficients = VTMatrixCoefficients::bt709,
      .hdrMetadata = std::nullopt,
  };
  EXPECT_EQ(config, expected);
}

TEST(VideoEncoderConfigFromProfile, AllIntraWithSource) {
  // Size and rate differ from the 1920x1080 at 25 used without a source, so the checks below can
  // tell the two paths apart.
  VideoSourceInfo source;
  source.width = 4096;
  source.height = 2160;
  source.frameRate = 23.976;
  source.isHDR = true;
  const VideoEncoderConfig config = VideoEncoderConfig::fromProfile(profileWithGOP(GOPStructure::allIntra), &source);
  EXPECT_EQ(config.width, 4096);
  EXPECT_EQ(config.height, 2160);
  EXPECT_EQ(config.frameRate, 23.976);
  EXPECT_TRUE(config.allIntra);
  EXPECT_EQ(config.keyframeInterval, 1);  // whatever the profile's default interval
  // Colour follows neither the source's HDR flag nor the profile's preset.
  EXPECT_EQ(config.transferFunction, VTTransferFunction::bt709);
  EXPECT_FALSE(config.hdrMetadata);
}

}  // namespace
}  // namespace qel::core
