// The summary line and the stream description of an encoder configuration.
#include "services/streamer/encoder_configuration_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::services {
namespace encoder_summary_test {

using core::BitDepth;
using core::ChromaSubsampling;
using core::EncoderBehaviorMode;
using core::RateControl;
using core::VideoCodec;

// Checks two renderings of one encoder configuration, a single summary line and the stream
// metadata, together with the maximum bitrate that the metadata carries. The tests start from
// configWith, a 1280x720 H.264 base at 50 fps, and override just the fields they are about. Bit
// depth and chroma are left at the config type's defaults, which show up in the expectations as
// 8-bit and 4:2:0, so a change to those defaults or to the base values changes the expected
// strings.
core::VideoEncoderConfig configWith(RateControl rateControl, std::int64_t bitrate,
                                    EncoderBehaviorMode mode = EncoderBehaviorMode::balanced) {
  core::VideoEncoderConfig config;
  config.codec = VideoCodec::h264;
  config.width = 1280;
  config.height = 720;
  config.frameRate = 50;
  config.bitrate = bitrate;
  config.keyframeInterval = 100;
  config.rateControl = rateControl;
  config.behaviorMode = mode;
  config.maxPendingFrames = 3;
  return config;
}

TEST(EncoderConfigurationSummary, NamesTheConfigurationOnOneLine) {
  auto hevc = configWith(RateControl::vbr, 45'000'000);
  hevc.codec = VideoCodec::hevc;
  hevc.width = 1920;
  hevc.height = 1080;
  hevc.bitDepth = BitDepth::bit10;
  hevc.chromaSubsampling = ChromaSubsampling::yuv422;
  hevc.frameRate = 30000.0 / 1001.0;
  hevc.maxPendingFrames = 2;
  EXPECT_EQ(encoderConfigurationSummary(hevc), "hevc 1920x1080 10-bit 4:2:2 @ 29.97fps 45.0Mbps vbr pending=2 delay=2");
  // The bitrate is cut to one decimal, 12,345,678 to 12.3. Low latency brings the delay to 0 while
  // pending stays 3, so the two figures are independent.
  EXPECT_EQ(encoderConfigurationSummary(configWith(RateControl::cbr, 12'345'678, EncoderBehaviorMode::lowLatency)),
            "h264 1280x720 8-bit 4:2:0 @ 50.00fps 12.3Mbps cbr pending=3 delay=0");
  // A zero bitrate is still printed, as 0.0Mbps. Fidelity gives a delay of 4, above the 3 pending
  // frames, so pending does not cap it.
  EXPECT_EQ(encoderConfigurationSummary(configWith(RateControl::crf, 0, EncoderBehaviorMode::fidelity)),
            "h264 1280x720 8-bit 4:2:0 @ 50.00fps 0.0Mbps crf pending=3 delay=4");
}

TEST(EncoderConfigurationSummary, MaximumBitrateIsTheBurstTimesTheLimitAndAbsentUnderCRF) {
  struct Case {
    const char* name;
    core::VideoEncoderConfig config;
    std::optional<std::int64_t> maxBitrate;
  };
  // Without an explicit multiplier CBR uses 1 and VBR uses 2; setting 3 replaces that, so 20
  // Mbit/s gives 60.
  auto explicitBurst = configWith(RateControl::cbr, 20'000'000);
  explicitBurst.dataRateLimitBurstMultiplier = 3;
  // VBR's factor of 2 applies to the 35 Mbit/s cap and not to the raised average: 70 rather than
  // 60.
  auto cappedGain = configWith(RateControl::vbr, 20'000'000);
  cappedGain.averageBitrateGain = 1.5;
  cappedGain.averageBitrateCap = 35'000'000;
  const std::vector<Case> cases{
      {"cbr", configWith(RateControl::cbr, 20'000'000), 20'000'000},
      {"vbr", configWith(RateControl::vbr, 20'000'000), 40'000'000},
      {"crf", configWith(RateControl::crf, 20'000'000), std::nullopt},
      {"explicit burst", explicitBurst, 60'000'000},
      // The average is raised to 30 Mbit/s, the cap above it is the limit.
      {"gain under a cap", cappedGain, 70'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadataMaxBitrate(c.config), c.maxBitrate) << c.name;
  }
}

TEST(EncoderConfigurationSummary, StreamMetadataDescribesTheEncoderAndCarriesTheAudioBlock) {
  const core::StreamMetadata::AudioMetadata audio{.codec = "opus",
                                                  .sampleRate = 48000,
                                                  .channelCount = 2,
                                                  .channelLayout = "stereo",
                                                  .bitrate = 256'000,
                                                  .aacAudioSpecificConfigBase64 = std::nullopt,
                                                  .opusHeadBase64 = "T3B1c0hlYWQBAjgBgLsAAAAAAA=="};
  const auto vbr = makeStreamMetadata(configWith(RateControl::vbr, 20'000'000, EncoderBehaviorMode::fidelity), audio);
  EXPECT_EQ(vbr.audio, audio);
  EXPECT_EQ(vbr.video.codec, "h264");
  EXPECT_EQ(vbr.video.width, 1280);
  EXPECT_EQ(vbr.video.height, 720);
  EXPECT_EQ(vbr.video.frameRate, 50);
  EXPECT_EQ(vbr.video.bitrate, 20'000'000);
  EXPECT_EQ(vbr.video.bitDepth, 8);
  EXPECT_EQ(vbr.video.chromaSubsampling, "4:2:0");
  EXPECT_EQ(vbr.video.maxBitrate, 40'000'000);
  // Only the presence of the buffer size is fixed here, not its value.
  EXPECT_TRUE(vbr.video.vbvBufferSize.has_value());
  EXPECT_EQ(vbr.video.keyframeInterval, 100);
  EXPECT_EQ(vbr.video.rateControl, "vbr");
  // Lookahead and frame delay are both 4 because of the fidelity mode; low latency below turns
  // both to 0.
  EXPECT_EQ(vbr.video.lookaheadFrames, 4);
  EXPECT_EQ(vbr.video.maxPendingFrames, 3);
  EXPECT_EQ(vbr.video.maxFrameDelayCount, 4);

  // The bitrate is set to 20 Mbit/s on purpose: under CRF both rate limits stay absent even so.
  const auto crf = makeStreamMetadata(configWith(RateControl::crf, 20'000'000, EncoderBehaviorMode::lowLatency), audio);
  EXPECT_FALSE(crf.video.maxBitrate.has_value());
  EXPECT_FALSE(crf.video.vbvBufferSize.has_value());
  EXPECT_EQ(crf.video.lookaheadFrames, 0);
  EXPECT_EQ(crf.video.maxFrameDelayCount, 0);
}

}  // namespace encoder_summary_test
}  // namespace qel::services
