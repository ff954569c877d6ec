// What a sending session publishes about its stream and when.
#include "services/streamer/stream_metadata_publication.hpp"

#include <gtest/gtest.h>

#include "core/audio_encoding_settings.hpp"
#include "services/streamer/audio_pipeline.hpp"

namespace qel::services {
namespace metadata_publication_test {

using core::StreamMetadata;

// Checks the publication helpers against fixed inputs: which confirmed configurations are
// reported, which state changes count as news, and which HDR and audio details are described. The
// two builders keep everything but one value constant, so a difference between two inputs is the
// difference under test. The first two tests are sequences over shared state: every call leaves
// something behind in the pending reason, the last bitrate or the publication object, and the next
// expectation depends on it. Their lines can't be reordered or removed on their own. The last two
// tests call functions whose results depend on the arguments given.
core::VideoEncoderConfig configAt(std::int64_t bitrate) {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.bitDepth = core::BitDepth::bit10;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 25;
  config.bitrate = bitrate;
  config.keyframeInterval = 50;
  config.maxPendingFrames = 2;
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  return config;
}

// The signal label is a parameter because matching depends on it, while maxCLL is the one light
// value that varies. Calls with 1000 and 4000 for the same signal therefore differ in the light
// level alone.
color::CapturedHDRMetadata preparedFor(const core::VideoColorContract& signal, std::uint16_t maxCLL) {
  color::CapturedHDRMetadata prepared;
  prepared.signal = signal;
  prepared.info.isHDR = true;
  prepared.info.contentLightLevel = color::ContentLightLevelInfo{maxCLL, 100};
  return prepared;
}

// Baseline audio state for the change detection test, which copies it and raises only the bitrate,
// from 128'000 to 256'000.
const StreamMetadata::AudioMetadata kStereoOpus{.codec = "opus",
                                                .sampleRate = 48000,
                                                .channelCount = 2,
                                                .channelLayout = "stereo",
                                                .bitrate = 128'000,
                                                .aacAudioSpecificConfigBase64 = std::nullopt,
                                                .opusHeadBase64 = "T3B1c0hlYWQ="};

TEST(StreamMetadataPublication, APendingReasonIsReportedOnceAndABitrateChangeOnce) {
  const auto queued = configAt(12'000'000);
  std::optional<PendingConfigurationReason> pending = PendingConfigurationReason{queued, "Viewer codec request"};
  // Starts empty, so the first confirmation counts as a bitrate change although no earlier bitrate
  // exists to compare with.
  std::optional<std::int64_t> lastBitrate;

  // Another configuration first: the reason waits for its own.
  EXPECT_EQ(confirmAppliedConfiguration(pending, lastBitrate, configAt(20'000'000)),
            (ConfigurationConfirmation{std::nullopt, true}));
  // The 20'000'000 configuration doesn't equal the queued 12'000'000 one, so the reason has to
  // survive that call.
  EXPECT_TRUE(pending.has_value());
  // Here both halves fire together: the configuration equals the queued one, and the bitrate moves
  // from 20'000'000 to 12'000'000.
  EXPECT_EQ(confirmAppliedConfiguration(pending, lastBitrate, queued),
            (ConfigurationConfirmation{"Viewer codec request", true}));
  EXPECT_FALSE(pending.has_value());
  // The same configuration again: the reason was consumed by the call before and 12'000'000 equals
  // the remembered bitrate, so nothing is left to report.
  EXPECT_EQ(confirmAppliedConfiguration(pending, lastBitrate, queued),
            (ConfigurationConfirmation{std::nullopt, false}));
  EXPECT_EQ(lastBitrate, 12'000'000);
}

TEST(StreamMetadataPublication, TheTaskPublishesOnlyWhatChanged) {
  const auto config = configAt(20'000'000);
  const auto hdr = preparedFor(config.colorContract(), 1000);
  auto louder = kStereoOpus;
  louder.bitrate = 256'000;

  StreamMetadataPublication publication;
  // Audio alone is not enough to publish; without a configuration the call returns false.
  EXPECT_FALSE(publication.observe(std::nullopt, kStereoOpus, std::nullopt)) << "nothing confirmed yet";
  EXPECT_TRUE(publication.observe(config, kStereoOpus, std::nullopt)) << "the first confirmed configuration";
  EXPECT_FALSE(publication.observe(config, kStereoOpus, std::nullopt)) << "identical state";
  EXPECT_TRUE(publication.observe(config, louder, std::nullopt)) << "audio changed";
  EXPECT_TRUE(publication.observe(config, louder, hdr)) << "HDR metadata arrived";
  EXPECT_FALSE(publication.observe(config, louder, hdr)) << "identical again";
  // Signal, configuration and audio are all as before and metadata was already present. Only the
  // change from 1000 to 4000 can make this true, so the comparison has to cover the metadata's
  // content and not just its presence.
  EXPECT_TRUE(publication.observe(config, louder, preparedFor(config.colorContract(), 4000))) << "new light level";
  // The bitrate changes and the HDR metadata disappears in one call; two differences still make a
  // single publication.
  EXPECT_TRUE(publication.observe(configAt(12'000'000), louder, std::nullopt)) << "new configuration";
  // The audio also goes back to the quieter bitrate here, yet the missing configuration decides
  // the result.
  EXPECT_FALSE(publication.observe(std::nullopt, kStereoOpus, std::nullopt)) << "no configuration: silent";
  // Compared with the state from two calls earlier. Had the silent call overwritten the memory,
  // this would count as a change and return true.
  EXPECT_FALSE(publication.observe(configAt(12'000'000), louder, std::nullopt)) << "memory kept while silent";
}

TEST(StreamMetadataPublication, OnlyMetadataPreparedForTheSameSignalIsPublished) {
  const auto config = configAt(20'000'000);
  const auto prepared = preparedFor(config.colorContract(), 1000);
  // Starts from the matching contract and changes the transfer from PQ to HLG, so a single
  // differing field is enough to reject the metadata.
  auto hlg = config.colorContract();
  hlg.transfer = core::VTTransferFunction::hlg;
  EXPECT_FALSE(matchingPreparedHDR(prepared, hlg).has_value());
  const auto matching = matchingPreparedHDR(prepared, config.colorContract());
  ASSERT_TRUE(matching.has_value());

  const auto colour = streamColorConfig(config, matching);
  EXPECT_EQ(colour.maxContentLightLevel, 1000);
  EXPECT_EQ(colour.signalColor, config.colorContract());
  // Without metadata the light level is absent, not zero, so a reader can tell unknown from a
  // stated value.
  EXPECT_FALSE(streamColorConfig(config, std::nullopt).maxContentLightLevel.has_value());
}

TEST(StreamMetadataPublication, TheAudioBlockComesFromThePipelineOrTheProfile) {
  const transport::AudioConfig opusWithStems(transport::SMAudioCodec::opus, 48000, 8, 24, "7.1", std::nullopt,
                                             "T3B1c0hlYWQ=", std::nullopt, "c3RlbXM=");
  // The bitrate is passed beside the pipeline's configuration, and the expected 510'000 is that
  // second argument. The whole struct is compared, so a field filled in unexpectedly fails too.
  const auto opus = audioMetadata(opusWithStems, 510'000);
  EXPECT_EQ(opus, (StreamMetadata::AudioMetadata{.codec = "opus",
                                                 .sampleRate = 48000,
                                                 .channelCount = 16,
                                                 .channelLayout = "7.1",
                                                 .bitrate = 510'000,
                                                 .aacAudioSpecificConfigBase64 = std::nullopt,
                                                 .opusHeadBase64 = "T3B1c0hlYWQ="}));

  const auto& profile = core::SessionProfile::colour().audio;
  // With no pipeline the profile supplies codec, sample rate, channels and bitrate. Layout and
  // Opus header have no source then and must stay empty.
  const auto defaults = currentAudioMetadata(nullptr, profile);
  EXPECT_EQ(defaults.codec, platform::toWire(profile.defaultCodec));
  EXPECT_EQ(defaults.sampleRate, profile.sampleRate);
  EXPECT_EQ(defaults.channelCount, profile.defaultChannels);
  EXPECT_EQ(defaults.bitrate, profile.bitrate);
  EXPECT_FALSE(defaults.channelLayout.has_value());
  EXPECT_FALSE(defaults.opusHeadBase64.has_value());

  // A pipeline that is not running describes no audio at its own bitrate.
  const auto pipeline = AudioPipeline::create(
      core::AudioEncodingSettings{core::AudioFormat::aac, core::AudioChannelLayout::stereo, 48000, 192'000, 0.8},
      nullptr, false);
  const auto idle = currentAudioMetadata(pipeline.get(), profile);
  // The settings ask for stereo AAC, but an idle pipeline reports codec none and 0 channels. Only
  // the 192'000 comes through from its settings, and the profile is not used as a fallback once a
  // pipeline exists.
  EXPECT_EQ(idle.codec, "none");
  EXPECT_EQ(idle.channelCount, 0);
  EXPECT_EQ(idle.bitrate, 192'000);
}

}  // namespace metadata_publication_test
}  // namespace qel::services
