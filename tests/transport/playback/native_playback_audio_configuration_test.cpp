/*
 * Checks how an audio block is reduced to the signature that describes its decoder. The tests
 * build an AudioConfig with the helper below, or call the constructor field by field, and then
 * look at what survives: extras belonging to another codec are dropped, and a PCM width that
 * cannot be played becomes 0. The same signature then answers whether playback is disabled and
 * decodes its Base64 headers on request.
 */
#include "transport/playback/native_playback_audio_configuration.hpp"

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

// The rate is fixed at 48 kHz, and the Base64 extras and the layout stay unset, so a test sees
// only the extras it fills in itself.
AudioConfig audio(SMAudioCodec codec, std::int64_t channels, std::int64_t bits = 0,
                  std::optional<std::string> sampleFormat = {}) {
  AudioConfig config;
  config.codec = codec;
  config.sampleRate = 48'000;
  config.channelCount = channels;
  config.bitsPerSample = bits;
  config.sampleFormat = std::move(sampleFormat);
  return config;
}

TEST(NativePlaybackAudioConfiguration, PCMWidthsTheyCanPlay) {
  // Without a format, 16 and 32 bits both pass. With one, the name must fit the width and is
  // matched by exact case, so 16 with "S16LE" gives 0 just as 16 with "f32le" does.
  const struct {
    std::int64_t bits;
    std::optional<std::string> format;
    std::int64_t expected;
  } cases[] = {
      {16, std::nullopt, 16}, {16, "s16le", 16}, {32, std::nullopt, 32}, {32, "f32le", 32},
      {16, "f32le", 0},       {32, "s16le", 0},  {24, std::nullopt, 0},  {16, "S16LE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " " + c.format.value_or("(none)"));
    const auto block = audio(SMAudioCodec::pcm, 2, c.bits, c.format);
    EXPECT_EQ(nativePCMBitsPerSample(block), c.expected);
    const auto signature = NativePlaybackAudioConfiguration::decoderFor(block, false);
    EXPECT_EQ(signature.pcmBitsPerSample, c.expected);
    // For PCM, a width of 0 is the mark that turns playback off.
    EXPECT_EQ(signature.disablesPlayback(), c.expected == 0);
  }
}

TEST(NativePlaybackAudioConfiguration, ExtrasFollowTheirCodec) {
  auto opus = audio(SMAudioCodec::opus, 6);
  opus.opusHeadBase64 = "T3B1cw==";
  opus.opusExtensionHeadBase64 = "ZXh0";
  opus.aacAudioSpecificConfigBase64 = "EhA=";
  const auto six = NativePlaybackAudioConfiguration::decoderFor(opus, false);
  EXPECT_EQ(six.opusHeadBase64, "T3B1cw==");
  EXPECT_EQ(six.opusExtensionHeadBase64, std::nullopt);
  EXPECT_EQ(six.aacAudioSpecificConfigBase64, std::nullopt);
  EXPECT_EQ(six.pcmBitsPerSample, std::nullopt);
  // Only the channel count changes here: the same extension header was dropped at 6 channels and
  // is kept at 8.
  opus.channelCount = 8;
  EXPECT_EQ(NativePlaybackAudioConfiguration::decoderFor(opus, false).opusExtensionHeadBase64, "ZXh0");

  auto aac = audio(SMAudioCodec::aac, 2);
  aac.aacAudioSpecificConfigBase64 = "EhA=";
  aac.opusHeadBase64 = "T3B1cw==";
  const auto signature = NativePlaybackAudioConfiguration::decoderFor(aac, false);
  EXPECT_EQ(signature.aacAudioSpecificConfigBase64, "EhA=");
  EXPECT_EQ(signature.opusHeadBase64, std::nullopt);
  EXPECT_EQ(signature.aacAudioSpecificConfig(), (std::vector<std::uint8_t>{0x12, 0x10}));
  EXPECT_FALSE(signature.disablesPlayback());

  // The field-by-field form normalises alike and keeps a given layout.
  const NativePlaybackAudioConfiguration direct(SMAudioCodec::aac, 48'000, 2, "EhA=", "T3B1cw==", "stereo", 16);
  // The Opus header and the width of 16 were both passed in, but neither belongs to AAC, so the
  // constructor itself clears them.
  EXPECT_EQ(direct.opusHeadBase64, std::nullopt);
  EXPECT_EQ(direct.pcmBitsPerSample, std::nullopt);
  EXPECT_EQ(direct.channelLayout, "stereo");
}

TEST(NativePlaybackAudioConfiguration, HeadersThatAreNotBase64ReadAsAbsentButStayInTheSignature) {
  auto opus = audio(SMAudioCodec::opus, 2);
  opus.opusHeadBase64 = "not base64!";
  const auto signature = NativePlaybackAudioConfiguration::decoderFor(opus, false);
  EXPECT_EQ(signature.opusHead(), std::nullopt);
  EXPECT_EQ(signature.opusHeadBase64, "not base64!");
  // A header that cannot be decoded does not turn playback off by itself.
  EXPECT_FALSE(signature.disablesPlayback());
}

TEST(NativePlaybackAudioConfiguration, SignaturesWithoutPlayableAudio) {
  // One value rules out each of the first four: no codec, a zero rate, zero channels, a 24-bit
  // width. The last differs from the 24-bit case only in its width.
  EXPECT_TRUE(NativePlaybackAudioConfiguration(SMAudioCodec::none, 48'000, 2).disablesPlayback());
  EXPECT_TRUE(NativePlaybackAudioConfiguration(SMAudioCodec::opus, 0, 2).disablesPlayback());
  EXPECT_TRUE(NativePlaybackAudioConfiguration(SMAudioCodec::opus, 48'000, 0).disablesPlayback());
  EXPECT_TRUE(NativePlaybackAudioConfiguration(SMAudioCodec::pcm, 48'000, 2, {}, {}, {}, 24).disablesPlayback());
  EXPECT_FALSE(NativePlaybackAudioConfiguration(SMAudioCodec::pcm, 48'000, 2, {}, {}, {}, 32).disablesPlayback());
}

TEST(NativePlaybackAudioConfiguration, TheLayoutCountsOnlyWhenAskedFor) {
  auto a = audio(SMAudioCodec::opus, 2);
  // The copy is taken before either layout is set, so the layout is the only difference between
  // the two blocks.
  auto b = a;
  a.channelLayout = "stereo";
  b.channelLayout = "2ch";
  EXPECT_EQ(NativePlaybackAudioConfiguration::decoderFor(a, false),
            NativePlaybackAudioConfiguration::decoderFor(b, false));
  EXPECT_NE(NativePlaybackAudioConfiguration::decoderFor(a, true),
            NativePlaybackAudioConfiguration::decoderFor(b, true));
}

}  // namespace
}  // namespace qel::transport
