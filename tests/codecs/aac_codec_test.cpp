/*
 * Checks the AAC encoder and decoder wrappers alone and then together. Encoder tests feed silence
 * and follow the split into 1024-frame chunks, the packet times, the rebuild on a format change,
 * the bitrate fallback and the error reports. Decoder tests cover where rate and channel count
 * come from, which values are refused, and how bad units are counted. The round trips give each
 * channel its own tone and measure which outputs it reaches, with the encoder's configuration
 * bytes handed to the decoder. The last test drives libavcodec's encoder directly to get an
 * eight-channel stream, which the encoder wrapper does not produce.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "../support/log_capture.hpp"
#include "audio_test_signals.hpp"
#include "codecs/aac_channel_map.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/aac_encoder_wrapper.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using audio_test::floatChunk;
using core::AudioChannelLayout;
using platform::MediaTime;

core::AudioEncodingSettings aacSettingsForTest(AudioChannelLayout layout, std::int64_t rate = 48000,
                                               std::int64_t bitrate = 128000) {
  return {core::AudioFormat::aac, layout, rate, bitrate, 0};
}

// A refused creation records a failure with its reason and returns null. The fatal assertions
// cannot be used here, because they return without a value. An empty check leaves the choice of
// bitrate check to the wrapper.
std::unique_ptr<AACEncoderWrapper> makeAacEncoderForTest(const core::AudioEncodingSettings& settings,
                                                         AACEncoderWrapper::BitrateCheck check = {}) {
  auto encoder = AACEncoderWrapper::create(settings, std::move(check));
  EXPECT_TRUE(encoder.has_value()) << (encoder ? "" : encoder.error().reason);
  return encoder ? std::move(*encoder) : nullptr;
}

// The configuration is taken by value, so the span passed to create stays valid for the whole
// call. Without one, nullopt is passed on and the given rate and channel count decide.
std::unique_ptr<AACDecoderWrapper> makeAacDecoderForTest(std::int64_t rate, std::int64_t channels,
                                                         std::optional<std::vector<std::uint8_t>> asc) {
  auto decoder = AACDecoderWrapper::create(rate, channels,
                                           asc ? std::optional<std::span<const std::uint8_t>>(*asc) : std::nullopt);
  EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : decoder.error().reason);
  return decoder ? std::move(*decoder) : nullptr;
}

// Samples are interleaved, so the size is channels times frames: 1500 stereo frames make 3000
// floats.
std::vector<float> aacSilence(std::int64_t channels, std::int64_t frames) {
  return std::vector<float>(static_cast<std::size_t>(channels * frames), 0.0f);
}

// AAC units of a few frames of tones, made once.
const std::vector<core::EncodedAudio>& stereoAacUnits() {
  // The units are encoded on first use and then shared. Six chunks give four packets, because the
  // encoder holds one chunk back and the priming packet is not handed out.
  static const std::vector<core::EncodedAudio> units = [] {
    auto encoder = AACEncoderWrapper::create(aacSettingsForTest(AudioChannelLayout::stereo));
    const auto tones = audio_test::channelTones(2);
    const auto pcm = audio_test::toneFrames(2, 1024 * 6, 48000, tones);
    return (*encoder)->encode(floatChunk(pcm, 48000, 2, MediaTime::zero())).packets;
  }();
  return units;
}

TEST(AacEncoder, ReadyStereoAndItsConfiguration) {
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"AAC encoder ready: 2ch @ 48000Hz, 128000bps"});
  // The bytes pack object type, rate index and channel configuration into 5, 4 and 4 bits. 0x11
  // 0x90 reads 00010, 0011, 0010: AAC LC, 48000 Hz, two channels.
  EXPECT_EQ(encoder->audioSpecificConfig(), (std::vector<std::uint8_t>{0x11, 0x90}));
  EXPECT_EQ(makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::mono, 44100, 64000))->audioSpecificConfig(),
            (std::vector<std::uint8_t>{0x12, 0x08}));
}

TEST(AacEncoder, ChunksOfAnyLengthAndThePrimingDelay) {
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo));
  // Starting at two seconds rather than zero shows that packet times follow the input's timestamp
  // and are not merely counted from the start.
  const auto first = encoder->encode(floatChunk(aacSilence(2, 1500), 48000, 2, MediaTime(2, 1)));
  EXPECT_TRUE(first.packets.empty());  // libavcodec's encoder holds the first chunk
  // One chunk of 1024 frames is taken out of the 1500, and 476 wait for the next call.
  EXPECT_EQ(encoder->bufferedFrames(), 476);

  // The second chunk releases the priming packet, which holds no programme
  // sample and is not handed out.
  const auto secondTime = MediaTime(2, 1) + MediaTime(1500, 48000);
  const auto second = encoder->encode(floatChunk(aacSilence(2, 1500), 48000, 2, secondTime));
  EXPECT_TRUE(second.packets.empty());
  // 476 left over plus 1500 new frames make 1976, which is one more chunk and 952 frames waiting.
  EXPECT_EQ(encoder->bufferedFrames(), 952);

  // The third feeds two chunks, which release the packets of the
  // programme's first 2048 frames: each carries the time of its own first
  // sample, not the time of the chunk that released it.
  const auto third = encoder->encode(floatChunk(aacSilence(2, 1500), 48000, 2, secondTime + MediaTime(1500, 48000)));
  // Four chunks have now gone in, 952 + 1500 frames having filled two more. One chunk is still
  // held and one packet was priming, which leaves two.
  ASSERT_EQ(third.packets.size(), 2u);
  EXPECT_EQ(third.packets[0].timestamp, MediaTime(2, 1));
  EXPECT_EQ(third.packets[1].timestamp, MediaTime(2, 1) + MediaTime(1024, 48000));
  // Numbering starts at 1 with the first packet handed out; the withheld priming packet takes no
  // visible number.
  EXPECT_EQ(third.packets[0].frameNumber, 1u);
  EXPECT_EQ(third.packets[0].format, core::AudioFormat::aac);
  EXPECT_DOUBLE_EQ(third.packets[0].duration, 1024.0 / 48000);
  // 952 + 1500 - 2 * 1024 = 404.
  EXPECT_EQ(encoder->bufferedFrames(), 404);
  const auto stats = encoder->statistics();
  // This counts the packets handed out, not the four chunks fed nor the 4500 input frames.
  EXPECT_EQ(stats.framesProcessed, 2u);
  EXPECT_EQ(stats.bytesEncoded,
            static_cast<std::uint64_t>(third.packets[0].dataSize() + third.packets[1].dataSize()));
  EXPECT_EQ(stats.currentBitrate, 128000);
}

TEST(AacEncoder, FormatDriftRebuildsBeforeBuffering) {
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo));
  (void)encoder->encode(floatChunk(aacSilence(2, 500), 48000, 2, MediaTime::zero()));
  (void)encoder->audioSpecificConfig();
  // The capture starts after the encoder has been built and used, so it holds only the messages
  // caused by the change of rate.
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  (void)encoder->encode(floatChunk(aacSilence(2, 300), 44100, 2, MediaTime(1, 1)));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "AAC input format drift: was 2ch @ 48000Hz, now 2ch source -> 2ch AAC @ 44100Hz; reconfiguring",
                "AAC encoder ready: 2ch @ 44100Hz, 128000bps"}));
  // The 500 frames buffered at 48000 Hz are dropped in the rebuild. Keeping them would give 800
  // and mix two rates in one chunk.
  EXPECT_EQ(encoder->bufferedFrames(), 300);
  EXPECT_EQ(encoder->config(), (AACEncoderWrapper::Config{44100, 2, 128000}));
  // The configuration was already asked for before the drift, so this fails if the old bytes are
  // still handed out.
  EXPECT_EQ(encoder->audioSpecificConfig(), (std::vector<std::uint8_t>{0x12, 0x10}));
}

TEST(AacEncoder, EightChannelsAreCodedAsTheirFirstSix) {
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::surround71, 48000, 384000));
  ASSERT_FALSE(capture.messages().empty());
  // The reduction is reported before any other message; only the first one is compared here.
  EXPECT_EQ(capture.messages().front(), "AAC channel count 8 is not representable in ASC without PCE; encoding as 6ch");
  EXPECT_EQ(encoder->config().channelCount, 6);
  EXPECT_EQ(encoder->audioSpecificConfig(), (std::vector<std::uint8_t>{0x11, 0xB0}));
  // The input still has eight channels although six are coded, so the encoder must drop the last
  // two itself. Three chunks of 1024 frames leave one packet after the held chunk and the priming
  // packet.
  const auto result = encoder->encode(floatChunk(aacSilence(8, 3072), 48000, 8, MediaTime::zero()));
  EXPECT_FALSE(result.error.has_value());
  ASSERT_EQ(result.packets.size(), 1u);
  EXPECT_EQ(result.packets[0].channelCount, 6);
}

TEST(AacEncoder, RefusedBitrateFallsBack) {
  struct Case {
    AudioChannelLayout layout;
    std::int64_t fallback;
  };
  for (const auto& c : {Case{AudioChannelLayout::stereo, 128000}, Case{AudioChannelLayout::surround51, 256000}}) {
    auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
    // The check accepts nothing but the fallback, so the requested 999 is turned down and the
    // retry succeeds.
    const auto onlyFallback = [&](std::int64_t bitrate, std::int64_t, std::int64_t) { return bitrate == c.fallback; };
    const auto encoder = makeAacEncoderForTest(aacSettingsForTest(c.layout, 48000, 999), onlyFallback);
    EXPECT_EQ(encoder->config().bitrate, c.fallback);
    EXPECT_EQ(capture.messages().front(), "AAC bitrate 999 rejected; using " + std::to_string(c.fallback));
  }

  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  // When the fallback is refused too, creation still succeeds and the config keeps the requested
  // 999. The message carries the status of both attempts.
  const auto refuseAll = [](std::int64_t, std::int64_t, std::int64_t) { return false; };
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo, 48000, 999), refuseAll);
  EXPECT_EQ(encoder->config().bitrate, 999);
  EXPECT_EQ(capture.messages().front(), "AAC bitrate could not be set (status=-22, retry=-22)");

  // Our own check: 8 kbit/s per channel up to 6 bits per sample and channel.
  EXPECT_TRUE(AACEncoderWrapper::encoderCanHonour(128000, 48000, 2));
  // The limits for two channels at 48000 Hz are 2 * 8000 = 16000 and 6 * 48000 * 2 = 576000. The
  // upper one is itself allowed; one bit per second beyond either end is refused.
  EXPECT_TRUE(AACEncoderWrapper::encoderCanHonour(576000, 48000, 2));
  EXPECT_FALSE(AACEncoderWrapper::encoderCanHonour(576001, 48000, 2));
  EXPECT_FALSE(AACEncoderWrapper::encoderCanHonour(15999, 48000, 2));
  // At a rate of 0 the upper limit works out to 0, so no positive bitrate can fit.
  EXPECT_FALSE(AACEncoderWrapper::encoderCanHonour(128000, 0, 2));
}

TEST(AacEncoder, SettingsUpdates) {
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo));
  (void)encoder->encode(floatChunk(aacSilence(2, 500), 48000, 2, MediaTime::zero()));
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  ASSERT_TRUE(encoder->updateSettings(aacSettingsForTest(AudioChannelLayout::stereo, 48000, 96000)).has_value());
  EXPECT_TRUE(capture.messages().empty());  // a bitrate alone changes in place
  // Changing the bitrate in place must not lose input: the 500 waiting frames are still there.
  EXPECT_EQ(encoder->bufferedFrames(), 500);
  EXPECT_EQ(encoder->statistics().currentBitrate, 96000);

  // A new channel count cannot be applied in place, so the encoder is rebuilt. The 500 stereo
  // frames go, as they would not fit the six-channel layout.
  ASSERT_TRUE(encoder->updateSettings(aacSettingsForTest(AudioChannelLayout::surround51, 48000, 256000)).has_value());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"AAC encoder ready: 6ch @ 48000Hz, 256000bps"});
  EXPECT_EQ(encoder->bufferedFrames(), 0);
  EXPECT_EQ(encoder->audioSpecificConfig(), (std::vector<std::uint8_t>{0x11, 0xB0}));
}

TEST(AacEncoder, StatusNamesAndFailures) {
  EXPECT_EQ(aacStatusName(AVERROR(EINVAL)), "ParamErr");
  EXPECT_EQ(aacStatusName(AVERROR_PATCHWELCOME), "FormatNotSupported");
  EXPECT_EQ(aacStatusName(AVERROR(ENOSYS)), "FormatNotSupported");
  EXPECT_EQ(aacStatusName(AVERROR_ENCODER_NOT_FOUND), "FormatNotSupported");
  // Errors without a name of their own give a question mark instead of borrowing the nearest name.
  EXPECT_EQ(aacStatusName(AVERROR(ENOMEM)), "?");
  EXPECT_EQ(aacStatusName(AVERROR_INVALIDDATA), "?");

  // libavcodec's encoder takes only the table's rates.
  const auto refused = AACEncoderWrapper::create(aacSettingsForTest(AudioChannelLayout::stereo, 50000));
  // Creation itself must report the failure, before any audio is fed. The decoder is less strict:
  // it accepts 50000 Hz further down when the configuration spells the rate out.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            core::AudioEncodingError::initializationFailed("AudioConverterNew failed: -22 (ParamErr)"));

  // Repeated failures of one status: counted each time, logged once.
  const auto encoder = makeAacEncoderForTest(aacSettingsForTest(AudioChannelLayout::stereo));
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-encoder"));
  // 1000 frames are fewer than the 1024 a chunk must hold, so libavcodec refuses it with -22.
  const auto shortChunk = aacSilence(2, 1000);
  // The outer result holds a value and the inner one is empty: a refused chunk yields no packet
  // but is not returned as an error. It shows up in the error count and the log.
  EXPECT_FALSE(encoder->encodeChunk(shortChunk, MediaTime::zero())->has_value());
  EXPECT_FALSE(encoder->encodeChunk(shortChunk, MediaTime::zero())->has_value());
  EXPECT_EQ(encoder->statistics().errorCount, 2u);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"AudioConverterFillComplexBuffer failed: -22 (ParamErr)"});

  encoder->close();
  // With the converter gone, the outer result itself is an error, unlike the refused chunks above.
  EXPECT_EQ(encoder->encodeChunk(aacSilence(2, 1024), MediaTime::zero()).error().reason, "No converter");
  // The buffering call passes the same reason on in its error field, so a caller can tell a closed
  // encoder from one still waiting for a full chunk.
  const auto afterClose = encoder->encode(floatChunk(aacSilence(2, 1024), 48000, 2, MediaTime::zero()));
  ASSERT_TRUE(afterClose.error.has_value());
  EXPECT_EQ(afterClose.error->reason, "No converter");
}

TEST(AacDecoder, RateAndChannelsFromConfigurationOrDescription) {
  struct Case {
    std::int64_t rate, channels;
    std::optional<std::vector<std::uint8_t>> asc;
    std::int64_t decodedRate, decodedChannels;
  };
  // The configuration wins over the arguments: the first case passes 44100 Hz and six channels but
  // gets 48000 and two. A channel configuration of 0 leaves the count to the argument, as in the
  // third case. The one-byte configuration is too short to use, so both arguments stand. The fifth
  // carries its rate as an explicit 24-bit number instead of an index. The last two sit on the
  // limits of the accepted rates.
  const Case cases[] = {
      {44100, 6, std::vector<std::uint8_t>{0x11, 0x90}, 48000, 2},
      {48000, 2, std::vector<std::uint8_t>{0x11, 0xB8}, 48000, 8},
      {44100, 5, std::vector<std::uint8_t>{0x11, 0x80}, 48000, 5},
      {44100, 3, std::vector<std::uint8_t>{0x11}, 44100, 3},
      {44100, 2, std::vector<std::uint8_t>{0x17, 0x80, 0x61, 0xA8, 0x10}, 50000, 2},
      {22050, 4, std::nullopt, 22050, 4},
      {7350, 1, std::nullopt, 7350, 1},
      {96000, 8, std::nullopt, 96000, 8},
  };
  for (const auto& c : cases) {
    const auto decoder = makeAacDecoderForTest(c.rate, c.channels, c.asc);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->sampleRate(), c.decodedRate);
    EXPECT_EQ(decoder->channelCount(), c.decodedChannels);
  }
}

TEST(AacDecoder, RefusesRatesAndChannelsAacCannotCarry) {
  struct Case {
    std::int64_t rate, channels;
    std::optional<std::vector<std::uint8_t>> asc;
    std::string text;
  };
  // Rates one step outside the range and channel counts of 0 and 9 share one message. The 24-bit
  // case shows that the rate found in the configuration is checked, since its argument of 48000
  // would pass. Seven channels lie within the range but get a message of their own, as AAC has no
  // configuration with that count.
  const Case cases[] = {
      {7349, 2, std::nullopt,
       "AAC decoder cannot decode 7349 Hz with 2 channels (supported: 7350 to 96000 Hz, 1 to 8 channels)"},
      {96001, 2, std::nullopt,
       "AAC decoder cannot decode 96001 Hz with 2 channels (supported: 7350 to 96000 Hz, 1 to 8 channels)"},
      {48000, 9, std::nullopt,
       "AAC decoder cannot decode 48000 Hz with 9 channels (supported: 7350 to 96000 Hz, 1 to 8 channels)"},
      {48000, 0, std::nullopt,
       "AAC decoder cannot decode 48000 Hz with 0 channels (supported: 7350 to 96000 Hz, 1 to 8 channels)"},
      // A 24-bit explicit rate of 16,777,215 Hz.
      {48000, 2, std::vector<std::uint8_t>{0x17, 0xFF, 0xFF, 0xFF, 0x90},
       "AAC decoder cannot decode 16777215 Hz with 2 channels (supported: 7350 to 96000 Hz, 1 to 8 channels)"},
      {48000, 7, std::nullopt, "AAC has no channel configuration for 7 channels"},
  };
  for (const auto& c : cases) {
    // Creation is called directly because the helper would record the expected refusal as a test
    // failure.
    const auto decoder = AACDecoderWrapper::create(
        c.rate, c.channels, c.asc ? std::optional<std::span<const std::uint8_t>>(*c.asc) : std::nullopt);
    ASSERT_FALSE(decoder.has_value()) << c.text;
    EXPECT_EQ(decoder.error(), core::AudioEncodingError::initializationFailed(c.text));
  }
}

TEST(AacDecoder, UndecodableUnitsAreCountedAndCloseStopsDecoding) {
  const auto& units = stereoAacUnits();
  // Units 0, 1 and 2 are used below, so fewer must stop the test here.
  ASSERT_GE(units.size(), 3u);
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.aac-decoder"));
  const auto decoder = makeAacDecoderForTest(48000, 2, std::vector<std::uint8_t>{0x11, 0x90});
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"AAC decoder ready: 2ch @ 48000Hz"});

  const auto good = decoder->decode(core::bytesOf(units[0].audioData));
  ASSERT_TRUE(good.has_value());
  // One unit decodes to 1024 frames of two 4-byte floats, 8192 bytes.
  EXPECT_EQ(good->size(), 1024u * 2u * 4u);
  const std::vector<std::uint8_t> garbage{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
  EXPECT_FALSE(decoder->decode(garbage).has_value());
  EXPECT_FALSE(decoder->decode({}).has_value());
  // Three calls were counted and two failed; the empty unit counts as a failure like the garbage.
  EXPECT_EQ(decoder->statistics(), (AACDecoderWrapper::Statistics{3, 2}));
  // A bad unit must not spoil the decoder: the next good one still decodes, and the failure count
  // stays at two.
  EXPECT_TRUE(decoder->decode(core::bytesOf(units[1].audioData)).has_value());
  EXPECT_EQ(decoder->statistics(), (AACDecoderWrapper::Statistics{4, 2}));

  decoder->close();
  EXPECT_FALSE(decoder->decode(core::bytesOf(units[2].audioData)).has_value());
  // A call after close is refused without being counted, so both numbers stay as they were.
  EXPECT_EQ(decoder->statistics(), (AACDecoderWrapper::Statistics{4, 2}));
}

// Encode-then-decode: each output channel holds the tones the channel maps
// promise (the input's own for 1, 2, 3, 5 and 6 channels; quad's back pair
// shares one AAC speaker), at least 20 dB above everything else.
class AacRoundTrip : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(AacRoundTrip, TonesComeBackInPlayerOrder) {
  const std::int64_t channels = GetParam();
  const auto encoder = makeAacEncoderForTest(
      aacSettingsForTest(core::audioChannelLayoutForChannelCount(channels), 48000, 128000 * channels));
  const auto tones = audio_test::channelTones(channels);
  const auto pcm = audio_test::toneFrames(channels, 1024 * 14, 48000, tones);
  const auto encoded = encoder->encode(floatChunk(pcm, 48000, channels, MediaTime::zero()));
  ASSERT_FALSE(encoded.error.has_value());
  // Fourteen chunks less the one still held and the priming packet give twelve.
  ASSERT_EQ(encoded.packets.size(), 12u);

  // The decoder gets the encoder's own configuration bytes, so a mistake in them also breaks the
  // round trip.
  const auto decoder = makeAacDecoderForTest(48000, channels, encoder->audioSpecificConfig());
  std::vector<float> out;
  for (const auto& packet : encoded.packets) {
    const auto decoded = decoder->decode(core::bytesOf(packet.audioData));
    ASSERT_TRUE(decoded.has_value());
    const auto samples = audio_test::floatsOf(*decoded);
    out.insert(out.end(), samples.begin(), samples.end());
  }

  // Expected gain of input channel `in` on output channel `out`.
  const auto expectedGain = [&](std::int64_t in, std::int64_t outChannel) {
    double gain = 0;
    // The gains of all paths that share a speaker are added up. Because quad's back pair meets in
    // one speaker, a back input is expected on both back outputs, not just its own.
    for (const auto& e : aacEncodeRoutes(channels)) {
      for (const auto& d : aacDecodeRoutes(channels)) {
        if (e.systemChannel == in && d.systemChannel == outChannel && e.speaker == d.speaker) gain += e.gain * d.gain;
      }
    }
    return gain;
  };
  // The first 2048 frames are skipped so that the codec's start-up does not disturb the
  // measurement. The window ends at frame 6848, well inside the twelve decoded units of 1024
  // frames.
  const std::int64_t first = 2048, window = 4800;
  for (std::int64_t channel = 0; channel < channels; ++channel) {
    double signal = 0;
    for (std::int64_t source = 0; source < channels; ++source) {
      const double expected = 0.25 * expectedGain(source, channel);
      const double amplitude = audio_test::toneAmplitude(out, channels, channel,
                                                         tones[static_cast<std::size_t>(source)], 48000, first, window);
      if (expected > 0) {
        // The lossy codec may change a level by a fifth, so an expected 0.25 passes between 0.2
        // and 0.3.
        EXPECT_NEAR(amplitude, expected, 0.2 * expected)
            << channels << "ch: channel " << channel << " input " << source;
      } else {
        // A tone that does not belong here must stay about 28 dB below one of amplitude 0.25.
        EXPECT_LT(amplitude, 0.01) << channels << "ch: channel " << channel << " holds input " << source;
      }
      // A sine of amplitude A has the power A * A / 2, so 0.25 gives 0.03125. Leaked tones are
      // added too; the limit above bounds them separately.
      signal += amplitude * amplitude / 2;
    }
    // What remains of the channel's total power after the tones is noise. The floor keeps rounding
    // from making it zero or negative, which would break the division and the logarithm.
    const double noise = std::max(audio_test::channelPower(out, channels, channel, first, window) - signal, 1e-12);
    EXPECT_GT(10 * std::log10(signal / noise), 20.0) << channels << "ch: channel " << channel;
  }
}

// Seven channels have no AAC configuration and eight are coded as six, so neither can make this
// round trip. Decoding eight channels is tested on its own below.
INSTANTIATE_TEST_SUITE_P(Channels, AacRoundTrip, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
}  // namespace qel::codecs

namespace qel::codecs {
namespace {

// Eight channels (configuration 7) as another encoder writes them: one
// tone per AAC speaker, coded by libavcodec's encoder directly, whose
// elements take its input planes as C 2, (Lc Rc) 0 1, (L R) 6 7,
// (Ls Rs) 4 5, LFE 3.
TEST(AacDecoder, ConfigurationSevenFoldsIntoThePlayersSevenOne) {
  // Eight different frequencies let each output channel show which planes reached it.
  const double tones[8] = {440, 660, 880, 60, 1100, 1320, 1540, 1760};  // by encoder plane
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // Planar float keeps one buffer per channel, which is why the samples are written plane by plane
  // below.
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = 48000;
  context->bit_rate = 8 * 96000;
  context->time_base = {1, 48000};
  av_channel_layout_default(&context->ch_layout, 8);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();

  // The two channels passed here are overridden by the configuration, which yields eight.
  const auto decoder = makeAacDecoderForTest(48000, 2, std::vector<std::uint8_t>{0x11, 0xB8});
  ASSERT_EQ(decoder->channelCount(), 8);
  std::vector<float> out;
  for (int chunk = 0; chunk < 12; ++chunk) {
    // The frame is described anew in each pass, because av_frame_unref resets its fields. Format,
    // sample count and layout must be set before av_frame_get_buffer can size the planes.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = 1024;
    frame->sample_rate = 48000;
    frame->pts = chunk * 1024;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 8; ++plane) {
      auto* samples = reinterpret_cast<float*>(frame->extended_data[plane]);
      for (int f = 0; f < 1024; ++f) {
        // The phase runs on from chunk to chunk: sample 0 of chunk 1 is sample 1024 of the tone.
        // Restarting it would put a click at each boundary and spread energy over other
        // frequencies.
        samples[f] =
            0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * tones[plane] * (chunk * 1024 + f) / 48000));
      }
    }
    ASSERT_EQ(avcodec_send_frame(context, frame), 0);
    // The encoder holds its own reference to whatever it still needs, so the frame can be released
    // and reused at once.
    av_frame_unref(frame);
    // One frame in does not mean one packet out: the first yields none. The priming packet is
    // decoded here as well, which delays the tones by one chunk but does not change their
    // amplitudes.
    while (avcodec_receive_packet(context, packet) == 0) {
      const auto decoded =
          decoder->decode(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
      ASSERT_TRUE(decoded.has_value());
      const auto samples = audio_test::floatsOf(*decoded);
      out.insert(out.end(), samples.begin(), samples.end());
      // The decoder reads straight from the packet's memory, so the packet is released only after
      // decoding.
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);

  // Player channel -> the encoder planes (AAC speakers) it hears, each at −3 dB
  // where two speakers fold into it or one speaker feeds two channels.
  const std::vector<std::vector<int>> heard{{6, 0}, {7, 1}, {2}, {3}, {4}, {5}, {4}, {5}};
  for (std::int64_t channel = 0; channel < 8; ++channel) {
    const auto& sources = heard[static_cast<std::size_t>(channel)];
    // Channels 2 and 3 have a speaker to themselves and keep the full 0.25. The others expect 0.25
    // * 0.7071, about 0.177, for each plane they hear.
    const double expected = channel == 2 || channel == 3 ? 0.25 : 0.25 * 0.70710678;
    for (int plane = 0; plane < 8; ++plane) {
      // 4800 frames are a tenth of a second, in which each of these tones completes whole cycles,
      // 44 for 440 Hz and 6 for 60 Hz, so they do not blur into one another.
      const double amplitude = audio_test::toneAmplitude(out, 8, channel, tones[plane], 48000, 2048, 4800);
      // Both directions are checked: channel 0 must hold planes 6 and 0 and none of the other six,
      // while plane 4 must appear on channels 4 and 6.
      if (std::ranges::find(sources, plane) != sources.end()) {
        EXPECT_NEAR(amplitude, expected, 0.2 * expected) << "channel " << channel << " plane " << plane;
      } else {
        EXPECT_LT(amplitude, 0.01) << "channel " << channel << " plane " << plane;
      }
    }
  }
}

}  // namespace
}  // namespace qel::codecs
