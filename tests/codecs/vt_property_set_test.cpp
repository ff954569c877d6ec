/*
 * Checks which properties an encoder configuration writes to a compression session, in what order
 * and with what values. A typical test changes a base configuration, applies one group of
 * VTPropertySet to a FakeCompressionSession, and reads back the recorded keys and values or the
 * captured log. The fake can also refuse, clamp or hide properties, which drives the error paths.
 * The session manager's prepare, invalidate and hardware report run against the same fake. The two
 * overrides are static and outlive a session, so a test that sets them must clear them.
 */
#include "codecs/encoder/vt_property_set.hpp"

#include <gtest/gtest.h>

#include "codecs/encoder/vt_session_manager.hpp"
#include "fake_compression_session.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::codecs {
namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::EncoderBehaviorMode;
using core::RateControl;
using core::VideoCodec;
using core::VideoEncoderConfig;
using testing::FakeCompressionSession;

// The common starting point: 60 frames between keyframes at 30 frames per second is two seconds.
// Codec, chroma and depth keep their defaults, and tests that do not set them count on H.264 4:2:0
// at 8 bits.
VideoEncoderConfig propertyTestConfig() {
  VideoEncoderConfig config;
  config.width = 1280;
  config.height = 720;
  config.frameRate = 30;
  config.bitrate = 10'000'000;
  config.keyframeInterval = 60;
  config.maxPendingFrames = 3;
  return config;
}

// Gives an empty result both when the key was not written and when its value has another type. An
// integer stored where a double is expected thus fails a comparison with a number.
template <class T>
std::optional<T> propertyValueAs(const FakeCompressionSession& session, std::string_view key) {
  const auto value = session.valueOf(key);
  if (!value) return std::nullopt;
  if (const auto* typed = std::get_if<T>(&*value)) return *typed;
  return std::nullopt;
}

// Changes only the peak of the default metadata. The value is in whole units;
// masteringDisplayPayload multiplies it by 10000 when it writes the bytes.
core::EncoderHDRMetadata hdrMetadataPeaking(std::uint32_t maxLuminance) {
  auto metadata = core::EncoderHDRMetadata::defaultBT2020();
  metadata.maxMasteringLuminance = maxLuminance;
  return metadata;
}

// Real time, speed and delay follow separate rules, so a row can turn one on and leave another
// unwritten. Frame reordering has no column because it must be off in every row.
TEST(VTPropertySetTest, LatencyPropertiesFollowCodecSizeRateAndBehaviour) {
  struct Case {
    const char* name;
    VideoCodec codec;
    ChromaSubsampling chroma;
    std::int64_t width, height;
    double frameRate;
    EncoderBehaviorMode mode;
    bool realTime;
    std::optional<bool> speed;  // absent: never written
    std::optional<std::int64_t> delay;
  };
  // Some neighbouring rows differ in one input to show where a rule turns. Row 1081 ends real time
  // but not speed priority; at 2160p balanced mode writes speed priority at 60 frames per second
  // and not at 30. The HEVC rows show the delay by mode: 0 for low latency, 2 for balanced, 4 for
  // fidelity.
  const Case cases[] = {
      {"1080p H.264 4:2:0", VideoCodec::h264, ChromaSubsampling::yuv420, 1920, 1080, 30,
       EncoderBehaviorMode::lowLatency, true, true, 0},
      {"one row more", VideoCodec::h264, ChromaSubsampling::yuv420, 1920, 1081, 30, EncoderBehaviorMode::lowLatency,
       false, true, 0},
      {"HEVC", VideoCodec::hevc, ChromaSubsampling::yuv420, 1280, 720, 30, EncoderBehaviorMode::fidelity, false,
       std::nullopt, 4},
      {"H.264 4:4:4 leaves the delay alone", VideoCodec::h264, ChromaSubsampling::yuv444, 1280, 720, 30,
       EncoderBehaviorMode::lowLatency, false, std::nullopt, std::nullopt},
      {"balanced 2160p60", VideoCodec::hevc, ChromaSubsampling::yuv420, 3840, 2160, 60, EncoderBehaviorMode::balanced,
       false, true, 2},
      {"balanced 2160p30", VideoCodec::hevc, ChromaSubsampling::yuv420, 3840, 2160, 30, EncoderBehaviorMode::balanced,
       false, std::nullopt, 2},
      {"4:2:2 low latency", VideoCodec::hevc, ChromaSubsampling::yuv422, 1280, 720, 30, EncoderBehaviorMode::lowLatency,
       false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = propertyTestConfig();
    config.codec = c.codec;
    config.chromaSubsampling = c.chroma;
    config.width = c.width;
    config.height = c.height;
    config.frameRate = c.frameRate;
    config.behaviorMode = c.mode;
    // A new session for each row keeps a property written by one case from satisfying the next.
    FakeCompressionSession session({});
    ASSERT_TRUE(VTPropertySet::applyLatencyProperties(config, session));
    EXPECT_EQ(propertyValueAs<bool>(session, kVTCompressionPropertyKey_RealTime), c.realTime);
    EXPECT_EQ(propertyValueAs<bool>(session, kVTCompressionPropertyKey_AllowFrameReordering), false);
    EXPECT_EQ(propertyValueAs<bool>(session, kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality), c.speed);
    // An empty expectation means the key must be absent, as for H.264 4:4:4. That differs from 0,
    // which is written and asks for no delay.
    EXPECT_EQ(propertyValueAs<std::int64_t>(session, kVTCompressionPropertyKey_MaxFrameDelayCount), c.delay);
    EXPECT_EQ(propertyValueAs<double>(session, kVTCompressionPropertyKey_ExpectedFrameRate), c.frameRate);
  }
}

TEST(VTPropertySetTest, OverridesReplaceTheAutomaticRules) {
  auto config = propertyTestConfig();  // real time and speed by the rules
  VTPropertySet::setRealTimeOverride(false);
  VTPropertySet::setPrioritizeSpeedOverride(false);
  FakeCompressionSession session({});
  const auto result = VTPropertySet::applyLatencyProperties(config, session);
  // Both overrides are cleared before the first assertion. ASSERT_TRUE leaves the test on failure,
  // and overrides still set would change the results of later tests.
  VTPropertySet::setRealTimeOverride(std::nullopt);
  VTPropertySet::setPrioritizeSpeedOverride(std::nullopt);
  ASSERT_TRUE(result);
  // The two overrides act differently when false: real time is written as false, while speed
  // priority is not written at all.
  EXPECT_EQ(propertyValueAs<bool>(session, kVTCompressionPropertyKey_RealTime), false);
  EXPECT_FALSE(session.valueOf(kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality));
}

// The request is an upper bound, not an exact value. What counts is the delay the session reports
// afterwards, so a lower one passes and one that cannot be read fails.
TEST(VTPropertySetTest, MaxFrameDelayMustReadBackWithinTheRequest) {
  using Behaviour = FakeCompressionSession::Behaviour;
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::int64_t requested;
    std::optional<VTSessionError> error;
  };
  // A fixed delay of 3 satisfies a request of 4 but not of 2, and a session that lowers 4 to 1 is
  // fine. The unreadable row asks for 0, which shows that a missing value is not taken as zero.
  const Case cases[] = {
      {"writable", {}, 2, std::nullopt},
      {"read-only 3, request 4", FakeCompressionSession::behaving([](auto& b) { b.readOnlyFrameDelay = 3; }), 4,
       std::nullopt},
      {"read-only 3, request 2", FakeCompressionSession::behaving([](auto& b) { b.readOnlyFrameDelay = 3; }), 2,
       VTSessionError::invalidConfiguration("Encoder cannot verify MaxFrameDelayCount <= 2")},
      {"unreadable", FakeCompressionSession::behaving([](auto& b) { b.frameDelayUnreadable = true; }), 0,
       VTSessionError::invalidConfiguration("Encoder cannot verify MaxFrameDelayCount <= 0")},
      {"lowered by the session", FakeCompressionSession::behaving([](auto& b) { b.clampFrameDelayTo = 1; }), 4,
       std::nullopt},
      {"refused", FakeCompressionSession::behaving([](auto& b) {
         // An ordinary refusal comes back as propertyRejected with the session's own status.
         b.refusedProperties = {{"MaxFrameDelayCount", kVTParameterErr}};
       }),
       2, VTSessionError::propertyRejected("MaxFrameDelayCount", kVTParameterErr)},
      {"not supported", FakeCompressionSession::behaving([](auto& b) {
         // An unsupported property is not an error by itself. The code goes on to the read-back,
         // and the failure reported is that the limit cannot be verified.
         b.refusedProperties = {{"MaxFrameDelayCount", kVTPropertyNotSupportedErr}};
       }),
       2, VTSessionError::invalidConfiguration("Encoder cannot verify MaxFrameDelayCount <= 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has its own session, so the key list checked at the end holds only this request's
    // writes.
    FakeCompressionSession session(c.behaviour);
    const auto result = VTPropertySet::setMaxFrameDelay(c.requested, session);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    // A read-only delay is never written.
    if (c.behaviour.readOnlyFrameDelay) EXPECT_TRUE(session.setKeys().empty());
  }
}

// Quality is chosen in steps from the bitrate divided by the pixels per second. At this size and
// rate 40,000,000 is about 0.64 bits per pixel and gives 0.85, 8,000,000 is about 0.13 and gives
// 0.65, and 500,000 is about 0.008 and gives 0.20.
TEST(VTPropertySetTest, ConstantQualityFollowsBitsPerPixel) {
  struct Case {
    std::int64_t bitrate;
    float quality;
  };
  // 1920 × 1080 at 30 frames per second is 62208000 pixels a second.
  const Case cases[] = {{40'000'000, 0.85F}, {20'000'000, 0.75F}, {8'000'000, 0.65F}, {4'000'000, 0.55F},
                        {2'000'000, 0.40F},  {1'000'000, 0.30F},  {500'000, 0.20F}};
  for (const auto& c : cases) {
    // The comparison is exact, so the function must return the step value itself as a float, not a
    // number interpolated between steps.
    EXPECT_EQ(VTPropertySet::constantQuality(c.bitrate, 1920, 1080, 30), c.quality) << c.bitrate;
  }
}

// Constant quality and bitrate control exclude each other: crf writes only Quality, while cbr and
// vbr write the average and the limits and leave Quality absent.
TEST(VTPropertySetTest, RateControlSetsQualityOrAverageAndLimits) {
  struct Case {
    const char* name;
    RateControl rateControl;
    // The gain multiplies the target before it becomes the encoder's average; without one the
    // target is used as it is.
    std::optional<double> gain;
    std::optional<double> quality;
    std::optional<std::int64_t> average;
    // A byte count followed by the window in seconds.
    std::optional<std::vector<double>> limits;
    std::string log;
  };
  // The byte limit is the encoder's average over 8, times 0.2 seconds, times the burst factor. For
  // cbr 10,000,000 bits are 1,250,000 bytes a second, so 250,000 per window; vbr doubles that to
  // 500,000. A gain of 1.5 raises the average to 15,000,000 and the limit to 750,000, while the
  // log still names the target of 10,000. The crf quality is widened from a float because 0.65F
  // and 0.65 are different doubles.
  const Case cases[] = {
      {"crf", RateControl::crf, std::nullopt, static_cast<double>(0.65F), std::nullopt, std::nullopt,
       "VT rate control: crf quality=0.65"},
      {"cbr", RateControl::cbr, std::nullopt, std::nullopt, 10'000'000, std::vector<double>{250000, 0.2},
       "VT rate control: cbr target=10000kbps encoder=10000kbps limit=250000B/0.20s burst=1.00x"},
      {"vbr", RateControl::vbr, std::nullopt, std::nullopt, 10'000'000, std::vector<double>{500000, 0.2},
       "VT rate control: vbr target=10000kbps encoder=10000kbps limit=500000B/0.20s burst=2.00x"},
      {"vbr with gain", RateControl::vbr, 1.5, std::nullopt, 15'000'000, std::vector<double>{750000, 0.2},
       "VT rate control: vbr target=10000kbps encoder=15000kbps limit=750000B/0.20s burst=2.00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = propertyTestConfig();
    config.width = 1920;
    config.height = 1080;
    // At 1080p30 a bitrate of 8,000,000 lands on the 0.65 quality step that the crf row expects.
    config.bitrate = c.rateControl == RateControl::crf ? 8'000'000 : 10'000'000;
    config.rateControl = c.rateControl;
    config.averageBitrateGain = c.gain;
    FakeCompressionSession session({});
    // The capture has to exist before the call, since it holds what is logged while it is alive.
    const test_support::LogCapture capture(platform::logger("qel.codecs.vt-props"));
    ASSERT_TRUE(VTPropertySet::applyRateControl(config, session));
    EXPECT_EQ(propertyValueAs<double>(session, kVTCompressionPropertyKey_Quality), c.quality);
    EXPECT_EQ(propertyValueAs<std::int64_t>(session, kVTCompressionPropertyKey_AverageBitRate), c.average);
    const auto limits = propertyValueAs<std::vector<double>>(session, kVTCompressionPropertyKey_DataRateLimits);
    // Presence must agree before the values are read; otherwise the expected limits could be
    // dereferenced while empty.
    ASSERT_EQ(limits.has_value(), c.limits.has_value());
    if (limits) {
      EXPECT_DOUBLE_EQ((*limits)[0], (*c.limits)[0]);
      EXPECT_DOUBLE_EQ((*limits)[1], (*c.limits)[1]);
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.log});
  }
}

// A rate change during encoding takes its bitrate from the argument, not from the configuration,
// which still says 10,000,000. It touches no other property and stays silent, unlike
// applyRateControl, which logs a line.
TEST(VTPropertySetTest, LiveRateUpdateSetsOnlyTheRateAndLogsNothing) {
  auto config = propertyTestConfig();
  config.rateControl = RateControl::vbr;
  FakeCompressionSession session({});
  const test_support::LogCapture capture(platform::logger("qel.codecs.vt-props"));
  ASSERT_TRUE(VTPropertySet::updateRateControl(4'000'000, config, session));
  EXPECT_EQ(session.setKeys(), (std::vector<std::string>{"AverageBitRate", "DataRateLimits"}));
  EXPECT_EQ(propertyValueAs<std::int64_t>(session, kVTCompressionPropertyKey_AverageBitRate), 4'000'000);
  EXPECT_TRUE(capture.messages().empty());

  config.rateControl = RateControl::crf;
  // A second session starts with an empty key list, so the vbr writes above cannot mix with the
  // crf result.
  FakeCompressionSession crf({});
  ASSERT_TRUE(VTPropertySet::updateRateControl(4'000'000, config, crf));
  EXPECT_EQ(crf.setKeys(), (std::vector<std::string>{"Quality"}));
}

// The interval in frames is written in all rows. The duration is the same limit in seconds and
// needs both a usable frame rate and a stream that is not all intra.
TEST(VTPropertySetTest, KeyframePropertiesFollowIntervalRateAndIntraOnly) {
  struct Case {
    const char* name;
    bool allIntra;
    double frameRate;
    std::vector<std::string> keys;
    std::optional<double> duration;
    bool temporal;
  };
  // 60 frames at 30 per second give 2.0 seconds. A rate of 0 offers nothing to divide by, so the
  // duration key is left out, yet temporal compression stays on; only all intra turns it off.
  const Case cases[] = {
      {"long GOP",
       false,
       30,
       {"MaxKeyFrameInterval", "MaxKeyFrameIntervalDuration", "AllowTemporalCompression"},
       2.0,
       true},
      {"all intra", true, 30, {"MaxKeyFrameInterval", "AllowTemporalCompression"}, std::nullopt, false},
      {"no rate", false, 0, {"MaxKeyFrameInterval", "AllowTemporalCompression"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = propertyTestConfig();
    config.allIntra = c.allIntra;
    config.keyframeInterval = c.allIntra ? 1 : 60;
    config.frameRate = c.frameRate;
    FakeCompressionSession session({});
    ASSERT_TRUE(VTPropertySet::applyKeyframeProperties(config, session));
    // The lists are compared in order, so moving one write before another fails here even with the
    // same values.
    EXPECT_EQ(session.setKeys(), c.keys);
    EXPECT_EQ(propertyValueAs<double>(session, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration), c.duration);
    EXPECT_EQ(propertyValueAs<bool>(session, kVTCompressionPropertyKey_AllowTemporalCompression), c.temporal);
  }
}

// The three colour keys come first for SDR and HDR alike. The transfer function decides whether
// HDR keys follow, and the metadata counts only together with PQ.
TEST(VTPropertySetTest, ColourAndHDRProperties) {
  struct Case {
    const char* name;
    VideoCodec codec;
    core::VTTransferFunction transfer;
    std::optional<core::EncoderHDRMetadata> metadata;
    std::vector<std::string> hdrKeys;
    std::string log;
  };
  // The HLG row carries metadata on purpose: it still gets only the insertion mode, and its log
  // says seiMetadata=false. For PQ the same metadata adds the light level and mastering display
  // keys.
  const Case cases[] = {
      {"SDR",
       VideoCodec::h264,
       core::VTTransferFunction::bt709,
       std::nullopt,
       {},
       "VT color: primaries=bt2020 tf=bt709 matrix=bt2020-ncl range=video hdr=false seiMetadata=false"},
      {"HLG",
       VideoCodec::hevc,
       core::VTTransferFunction::hlg,
       hdrMetadataPeaking(1000),
       {"HDRMetadataInsertionMode"},
       "VT color: primaries=bt2020 tf=arib-std-b67 matrix=bt2020-ncl range=video hdr=true seiMetadata=false"},
      {"PQ without metadata",
       VideoCodec::hevc,
       core::VTTransferFunction::pq,
       std::nullopt,
       {"HDRMetadataInsertionMode"},
       "VT color: primaries=bt2020 tf=smpte-st-2084 matrix=bt2020-ncl range=video hdr=true seiMetadata=false"},
      {"PQ with metadata",
       VideoCodec::hevc,
       core::VTTransferFunction::pq,
       hdrMetadataPeaking(1000),
       {"HDRMetadataInsertionMode", "ContentLightLevelInfo", "MasteringDisplayColorVolume"},
       "VT color: primaries=bt2020 tf=smpte-st-2084 matrix=bt2020-ncl range=video hdr=true seiMetadata=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = propertyTestConfig();
    config.codec = c.codec;
    // Depth, primaries and matrix are the same in every row, SDR included, so wide colour at 10
    // bits is shown not to count as HDR by itself.
    config.bitDepth = BitDepth::bit10;
    config.colorPrimaries = core::VTColorPrimaries::bt2020;
    config.transferFunction = c.transfer;
    config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
    config.hdrMetadata = c.metadata;
    FakeCompressionSession session({});
    const test_support::LogCapture capture(platform::logger("qel.codecs.vt-props"));
    ASSERT_TRUE(VTPropertySet::applyColorProperties(config, session));
    // The list is taken once so that the iterators below belong to the same vector.
    auto keys = session.setKeys();
    // The split after three keys would run past the end of a shorter list.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"ColorPrimaries", "TransferFunction", "YCbCrMatrix"}));
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 3, keys.end()), c.hdrKeys);
    EXPECT_EQ(propertyValueAs<std::string>(session, kVTCompressionPropertyKey_ColorPrimaries),
              std::string(platform::kCVImageBufferColorPrimaries_ITU_R_2020));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.log});
  }
}

// The peak is multiplied by 10000 and held in 32 bits, whose largest value is 4,294,967,295. A
// peak of 429,496 gives 4,294,960,000 and fits; 429,497 gives 4,294,970,000 and must stop at the
// maximum, as wrapping around would leave 2,704.
TEST(VTPropertySetTest, MasteringLuminanceIsScaledAndSaturates) {
  struct Case {
    std::uint32_t maxLuminance;
    std::uint32_t written;
  };
  const Case cases[] = {
      {1000, 10'000'000}, {429496, 4'294'960'000u}, {429497, 4'294'967'295u}, {500000, 4'294'967'295u}};
  for (const auto& c : cases) {
    auto metadata = hdrMetadataPeaking(c.maxLuminance);
    // The minimum is written unscaled, unlike the maximum, so 50 appears as it is in the last byte
    // of its field.
    metadata.minMasteringLuminance = 50;
    const auto bytes = VTPropertySet::masteringDisplayPayload(metadata);
    // The maximum sits in bytes 16 to 19, big-endian. Each shifted byte is widened first, because
    // 0xFF moved up by 24 bits does not fit a signed int.
    const std::uint32_t written = (std::uint32_t{bytes[16]} << 24) | (std::uint32_t{bytes[17]} << 16) |
                                  (std::uint32_t{bytes[18]} << 8) | bytes[19];
    EXPECT_EQ(written, c.written) << c.maxLuminance;
    EXPECT_EQ(bytes[23], 50);
    // The green primary leads the payload, not the red one, and the white point ends just before
    // the luminance values. Both offsets are checked so that a change of field order shows up.
    EXPECT_EQ((bytes[0] << 8) | bytes[1], metadata.greenPrimaryX);
    EXPECT_EQ((bytes[14] << 8) | bytes[15], metadata.whitePointY);
  }
}

// Each payload comes from the format description when that has a valid one, and otherwise from the
// configuration. Only PQ gets payloads at all.
TEST(VTPropertySetTest, HDRPayloadsPreferTheDescriptionThenTheConfiguration) {
  auto config = propertyTestConfig();
  config.codec = VideoCodec::hevc;
  config.bitDepth = BitDepth::bit10;
  config.transferFunction = core::VTTransferFunction::pq;
  config.hdrMetadata = hdrMetadataPeaking(1000);
  config.hdrMetadata->maxContentLightLevel = 1000;
  config.hdrMetadata->maxFrameAverageLightLevel = 400;
  const auto fromConfig = VTPropertySet::hdrSEIPayloads(nullptr, config);
  ASSERT_TRUE(fromConfig.masteringDisplay && fromConfig.contentLightLevel);
  // Two big-endian 16-bit values, the peak before the average: 1000 is 0x03E8 and 400 is 0x0190.
  EXPECT_EQ(*fromConfig.contentLightLevel, (std::vector<std::uint8_t>{0x03, 0xE8, 0x01, 0x90}));

  const std::vector<std::uint8_t> described{0x00, 0x64, 0x00, 0x32};  // 100 / 50
  const std::vector<std::uint8_t> rejected{0x00, 0x10, 0x00, 0x20};   // MaxCLL below MaxFALL
  // The first pair is valid and wins over the configuration. The second claims a peak of 16 below
  // an average of 32, so it is discarded and the configured 1000 and 400 are used.
  for (const auto& [extension, expected] :
       {std::pair{described, described}, std::pair{rejected, std::vector<std::uint8_t>{0x03, 0xE8, 0x01, 0x90}}}) {
    auto description = platform::VideoFormatDescription::create(
        platform::kCMVideoCodecType_HEVC, 64, 64,
        {{std::string(kCMFormatDescriptionExtension_ContentLightLevelInfo), extension}});
    ASSERT_TRUE(description);
    EXPECT_EQ(VTPropertySet::hdrSEIPayloads(&*description, config).contentLightLevel, expected);
  }

  // The copy keeps its metadata, so the empty result can come only from the transfer function.
  auto hlg = config;
  hlg.transferFunction = core::VTTransferFunction::hlg;
  EXPECT_EQ(VTPropertySet::hdrSEIPayloads(nullptr, hlg), VTPropertySet::HDRSEIPayloads{});
}

// Properties are applied group by group and the first refusal ends the run. What was written
// before it stays in the session; nothing is rolled back.
TEST(VTPropertySetTest, ApplyStopsAtTheFirstRefusal) {
  auto config = propertyTestConfig();
  FakeCompressionSession session(FakeCompressionSession::behaving([](auto& b) {
    b.refusedProperties = {{"AverageBitRate", kVTParameterErr}};
  }));
  const auto result = VTPropertySet::apply(config, session);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "Encoder property AverageBitRate rejected: -12902");
  // The order is profile and entropy mode, then the latency group, then rate control. The refused
  // AverageBitRate is not listed, and neither are the limits, keyframe or colour keys that a
  // complete run could add.
  EXPECT_EQ(session.setKeys(), (std::vector<std::string>{"ProfileLevel", "H264EntropyMode", "RealTime",
                                                         "AllowFrameReordering", "MaxFrameDelayCount",
                                                         "ExpectedFrameRate", "PrioritizeEncodingSpeedOverQuality"}));
  EXPECT_EQ(propertyValueAs<std::string>(session, kVTCompressionPropertyKey_ProfileLevel), "H264_High_AutoLevel");
  EXPECT_EQ(propertyValueAs<std::string>(session, kVTCompressionPropertyKey_H264EntropyMode), "CABAC");
}

// The profile depends on codec, chroma and depth together: HEVC 4:4:4 has one profile at 8 bits
// and another at 10.
TEST(VTPropertySetTest, ProfileLevelPerCodecChromaAndDepth) {
  struct Case {
    VideoCodec codec;
    ChromaSubsampling chroma;
    BitDepth depth;
    std::string profile;
  };
  const Case cases[] = {
      {VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8, "H264_High_AutoLevel"},
      {VideoCodec::h264, ChromaSubsampling::yuv444, BitDepth::bit8, "H264_High444Predictive_AutoLevel"},
      {VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit8, "HEVC_Main_AutoLevel"},
      {VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10, "HEVC_Main10_AutoLevel"},
      {VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10, "HEVC_Main42210_AutoLevel"},
      {VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit8, "HEVC_Main444_AutoLevel"},
      {VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10, "HEVC_Main44410_AutoLevel"},
  };
  for (const auto& c : cases) {
    auto config = propertyTestConfig();
    config.codec = c.codec;
    config.chromaSubsampling = c.chroma;
    config.bitDepth = c.depth;
    FakeCompressionSession session({});
    ASSERT_TRUE(VTPropertySet::applyProfileLevel(config, session));
    EXPECT_EQ(propertyValueAs<std::string>(session, kVTCompressionPropertyKey_ProfileLevel), c.profile);
    // Entropy mode is an H.264 property, so it must be present for both H.264 rows and absent for
    // HEVC.
    EXPECT_EQ(session.valueOf(kVTCompressionPropertyKey_H264EntropyMode).has_value(), c.codec == VideoCodec::h264);
  }
}

TEST(VTSessionManagerTest, PrepareAndInvalidateDriveTheSession) {
  FakeCompressionSession failing(
      FakeCompressionSession::behaving([](auto& b) { b.prepareStatus = kVTVideoEncoderMalfunctionErr; }));
  // The session's status is carried unchanged inside the error, so a caller can still tell which
  // failure it was.
  const auto prepared = VTSessionManager::prepare(failing);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), VTSessionError::prepareFailed(kVTVideoEncoderMalfunctionErr));

  FakeCompressionSession session({});
  // Ending a session also completes its frames, exactly once, so that frames still being encoded
  // are not dropped.
  VTSessionManager::invalidate(session);
  EXPECT_EQ(session.completions(), 1);
  EXPECT_TRUE(session.invalidated());
}

TEST(VTSessionManagerTest, VerifyHWLogsWhatTheSessionReports) {
  struct Case {
    std::optional<bool> hardware;
    std::optional<std::string> encoderID;
    std::vector<std::string> log;
  };
  // Only a reported true counts as hardware. False and no answer both log as not confirmed, and
  // without an encoder name the second line is left out, not printed empty.
  const Case cases[] = {
      {true, "fake.encoder", {"Hardware acceleration: ENABLED", "VT encoder: fake.encoder (HW)"}},
      {false, "qel.ffmpeg.libx264", {"Hardware acceleration: NOT confirmed", "VT encoder: qel.ffmpeg.libx264 (SW)"}},
      {std::nullopt, std::nullopt, {"Hardware acceleration: NOT confirmed"}},
  };
  for (const auto& c : cases) {
    FakeCompressionSession session(FakeCompressionSession::behaving([&](auto& b) {
      b.encoderID = c.encoderID;
      b.usingHardware = c.hardware;
    }));
    const test_support::LogCapture capture(platform::logger("qel.codecs.vt-session"));
    // The check has no result to test; the captured log is its whole effect here.
    VTSessionManager::_verifyHW(session);
    EXPECT_EQ(capture.messages(), c.log);
  }
}

}  // namespace
}  // namespace qel::codecs
