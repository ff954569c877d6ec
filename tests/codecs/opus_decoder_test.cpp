/*
 * Checks the Opus decoder wrapper on encoded test streams: the rate it settles on, how it drops
 * priming and stamps packets, output gain, channel order, refusals, concealment and closing.
 * Decoders mostly come from one helper, which records a failure and returns null when creation
 * fails. Packets are then fed in stream order, because a decoder carries state from one call to
 * the next, such as the priming it has already dropped. Tests that need another pre-skip, rate or
 * gain patch a copy of the stream's header, so the stream itself stays as it was.
 */
#include "codecs/opus_decoder_wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../support/log_capture.hpp"
#include "audio_test_material.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using audio_test::floatsOf;
using audio_test::opusStream;
using platform::MediaTime;

// The stream's header with another pre-skip, input rate and output gain.
std::vector<std::uint8_t> patchedOpusHead(std::vector<std::uint8_t> head, std::uint16_t preSkip,
                                          std::uint32_t inputRate = 48000, std::int16_t gain = 0) {
  // OpusHead numbers are little-endian: a pre-skip of 312 is 0x0138, so byte 10 becomes 0x38 and
  // byte 11 becomes 0x01. The header passed in must have at least 18 bytes, since nothing here
  // checks its size.
  head[10] = static_cast<std::uint8_t>(preSkip);
  head[11] = static_cast<std::uint8_t>(preSkip >> 8);
  for (int i = 0; i < 4; ++i) head[12 + i] = static_cast<std::uint8_t>(inputRate >> (8 * i));
  head[16] = static_cast<std::uint8_t>(gain);
  // The gain is signed, so it is cast to unsigned before the shift to take the high byte of its
  // bit pattern. A gain of 256 gives 0 in byte 16 and 1 in byte 17.
  head[17] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(gain) >> 8);
  return head;
}

// A failed creation is reported with its text and yields null, so callers that go on to use the
// decoder assert on it first where a refusal is plausible. The check is an EXPECT because ASSERT
// needs a function returning void.
std::unique_ptr<OpusDecoderWrapper> makeOpusDecoderForTest(std::int64_t rate, std::int64_t channels,
                                                           std::optional<std::vector<std::uint8_t>> head) {
  // The span points into this function's own copy of the header, which is gone once the helper
  // returns.
  auto decoder = OpusDecoderWrapper::create(rate, channels,
                                            head ? std::optional<std::span<const std::uint8_t>>(*head) : std::nullopt);
  EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : description(decoder.error()));
  return decoder ? std::move(*decoder) : nullptr;
}

// Samples are 4-byte floats, interleaved by channel. For stereo, 5184 bytes are 1296 samples and
// so 648 frames.
std::int64_t framesOf(const core::CapturedAudio& audio) {
  return static_cast<std::int64_t>(core::byteCount(audio.audioData)) / 4 / audio.channelCount;
}

TEST(OpusDecoder, ChoosesItsRateAndConvertsThePreSkip) {
  const auto& stereo = opusStream(2, false);
  struct Case {
    std::int64_t requested;
    std::optional<std::uint32_t> headerRate;
    std::int64_t rate;
    std::int64_t preSkip;
  };
  // A rate that Opus supports is kept as requested. 44100 is not one, so the header's input rate
  // is used if Opus supports it, and 48000 otherwise. Pre-skip is counted at 48 kHz and scaled to
  // the chosen rate: 312 becomes 104 at 16 kHz and 156 at 24 kHz. Without a header it is 0.
  const Case cases[] = {
      {44100, std::nullopt, 48000, 0}, {44100, 16000, 16000, 104}, {48000, 16000, 48000, 312},
      {24000, 48000, 24000, 156},      {44100, 44100, 48000, 312},
  };
  for (const auto& c : cases) {
    const auto head = c.headerRate ? std::optional(patchedOpusHead(stereo.head, 312, *c.headerRate)) : std::nullopt;
    const auto decoder = makeOpusDecoderForTest(c.requested, 2, head);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->sampleRate(), c.rate) << c.requested;
    EXPECT_EQ(decoder->preSkipFrames(), c.preSkip) << c.requested;
    // A frame lasts 20 ms, a fiftieth of a second: 960 at 48 kHz, 320 at 16 kHz.
    EXPECT_EQ(decoder->frameSize(), c.rate / 50);
  }
}

TEST(OpusDecoder, DropsPrimingAndKeepsPacketsContiguous) {
  const auto& stereo = opusStream(2, false);
  const auto decoder = makeOpusDecoderForTest(48000, 2, patchedOpusHead(stereo.head, 312));
  const auto first = decoder->decode(stereo.packets[0]);
  const auto second = decoder->decode(stereo.packets[1]);
  ASSERT_TRUE(first && second);
  // The first packet holds 960 frames and loses the 312 of priming, which leaves 648. Its
  // timestamp is not moved.
  EXPECT_EQ(framesOf(*first), 648);
  EXPECT_EQ(first->timestamp, stereo.packets[0].timestamp);
  EXPECT_EQ(framesOf(*second), 960);
  // The second packet starts where the shortened first one ended, 648 frames on. Keeping its own
  // time would leave a gap as long as the dropped priming.
  EXPECT_EQ(second->timestamp, stereo.packets[0].timestamp + MediaTime(648, 48000));
  EXPECT_DOUBLE_EQ(first->duration, 648.0 / 48000);
  EXPECT_EQ(first->format, core::AudioFormat::pcm);
  EXPECT_EQ(first->bitsPerSample, 32);
  // Both packets count as decoded and none as refused.
  EXPECT_EQ(decoder->statistics(), (OpusDecoderWrapper::Statistics{2, 0}));

  // Retaining the priming: a fresh decoder keeps whole packets at their own
  // times; one that dropped frames before still moves times back by them.
  const auto retaining = makeOpusDecoderForTest(48000, 2, patchedOpusHead(stereo.head, 312));
  const auto whole = retaining->decode(stereo.packets[0], true);
  EXPECT_EQ(framesOf(*whole), 960);
  EXPECT_EQ(whole->timestamp, stereo.packets[0].timestamp);
  (void)decoder->decode(stereo.packets[2]);
  // The first decoder dropped 312 frames at its start, so even with priming retained this packet
  // is placed 6.5 ms before its own time.
  const auto afterDrop = decoder->decode(stereo.packets[3], true);
  EXPECT_EQ(afterDrop->timestamp, stereo.packets[3].timestamp - MediaTime(312, 48000));
}

TEST(OpusDecoder, AppliesTheOutputGain) {
  const auto& stereo = opusStream(2, false);
  // Pre-skip is 0 in both headers, so the two decoders differ in gain alone and their outputs line
  // up sample by sample.
  const auto plain = makeOpusDecoderForTest(48000, 2, patchedOpusHead(stereo.head, 0, 48000, 0));
  const auto louder = makeOpusDecoderForTest(48000, 2, patchedOpusHead(stereo.head, 0, 48000, 256));
  EXPECT_EQ(plain->outputGainLinear(), 1.0f);
  // Header gain is in 1/256 dB steps, so 256 is 1 dB, a factor of 10^(1/20), about 1.122.
  EXPECT_NEAR(louder->outputGainLinear(), 1.122, 0.001);
  for (int i = 0; i < 3; ++i) {
    const auto a = floatsOf(core::bytesOf(plain->decode(stereo.packets[static_cast<std::size_t>(i)])->audioData));
    const auto b = floatsOf(core::bytesOf(louder->decode(stereo.packets[static_cast<std::size_t>(i)])->audioData));
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t s = 0; s < a.size(); ++s) ASSERT_FLOAT_EQ(b[s], a[s] * louder->outputGainLinear());
  }
}

// Decodes a whole stream and checks each output channel holds the tone of
// the input channel `expected[channel]` and no other.
void expectTonesInOrder(OpusDecoderWrapper& decoder, const audio_test::OpusStream& stream,
                        const std::vector<std::int64_t>& expected) {
  // Collects the interleaved output of the whole stream, since the tone measurement needs a longer
  // run than one 20 ms packet.
  std::vector<float> out;
  for (const auto& packet : stream.packets) {
    const auto decoded = decoder.decode(packet);
    ASSERT_TRUE(decoded.has_value());
    const auto samples = floatsOf(core::bytesOf(decoded->audioData));
    out.insert(out.end(), samples.begin(), samples.end());
  }
  const auto channels = static_cast<std::int64_t>(expected.size());
  const auto tones = audio_test::channelTones(channels);
  const std::int64_t window = 9600;  // 200 ms, after the coder has settled
  // The first 4800 frames, 100 ms, are skipped, so at least 14400 frames must have come out.
  ASSERT_GE(static_cast<std::int64_t>(out.size()) / channels, 4800 + window);
  for (std::int64_t channel = 0; channel < channels; ++channel) {
    // Each output channel is measured against the tone of each input, so a swapped pair fails
    // twice: its own tone is missing and a foreign one is present.
    for (std::int64_t source = 0; source < channels; ++source) {
      const double amplitude = audio_test::toneAmplitude(out, channels, channel,
                                                         tones[static_cast<std::size_t>(source)], 48000, 4800, window);
      if (source == expected[static_cast<std::size_t>(channel)]) {
        EXPECT_GT(amplitude, 0.15) << "channel " << channel << " lost its tone";
      } else {
        EXPECT_LT(amplitude, 0.03) << "channel " << channel << " holds the tone of input " << source;
      }
    }
  }
}

TEST(OpusDecoder, SurroundWithoutHeaderComesOutInPlayerOrder) {
  const auto& surround = opusStream(6, false);
  // The capture has to exist before the decoder does, because the message is logged during
  // creation.
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.opus.decoder"));
  const auto decoder = makeOpusDecoderForTest(48000, 6, std::nullopt);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Opus multistream decoder created: 48000Hz, 6ch, streams=4, coupled=2"});
  expectTonesInOrder(*decoder, surround, {0, 1, 2, 3, 4, 5});
}

TEST(OpusDecoder, DiscreteFamilyKeepsDecodedOrder) {
  const auto& discrete = opusStream(6, true);
  // Byte 18 is the mapping family; 255 marks channels with no speaker meaning, so no reordering
  // may be applied to them.
  ASSERT_EQ(discrete.head[18], 255);
  const auto decoder = makeOpusDecoderForTest(48000, 6, discrete.head);
  EXPECT_TRUE(decoder->usesDiscreteMapping());
  expectTonesInOrder(*decoder, discrete, {0, 1, 2, 3, 4, 5});
}

TEST(OpusDecoder, RefusesWhatItCannotBuild) {
  // Without a header only the standard layouts of up to eight channels can be assumed, so nine
  // channels need one.
  const auto nine = OpusDecoderWrapper::create(48000, 9, std::nullopt);
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(std::get<MissingOpusHead>(nine.error()), MissingOpusHead{9});
  EXPECT_EQ(description(nine.error()), "An OpusHead is required to decode 9 channels");

  const auto none = OpusDecoderWrapper::create(48000, 0, std::nullopt);
  EXPECT_EQ(description(none.error()), "Opus decoder requires at least one channel");

  // libopus refuses a mapping entry past its coded channels.
  std::vector<std::uint8_t> badMapping{'O',  'p',  'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0,
                                       0x80, 0xBB, 0,   0,   0,   0,   1,   1,   0, 0, 9};
  // This header is well formed, but its one uncoupled stream gives a single coded channel, number
  // 0. The second output channel asks for number 9, which does not exist, so the refusal comes
  // from libopus and not from the header parser.
  const auto refused = OpusDecoderWrapper::create(48000, 2, badMapping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(description(refused.error()), "opus_multistream_decoder_create failed: invalid argument");
}

TEST(OpusDecoder, ConcealsEmptiesAndCloses) {
  const auto& stereo = opusStream(2, false);
  const auto decoder = makeOpusDecoderForTest(48000, 2, stereo.head);
  // Concealment works even before the first packet. It gives a full 20 ms frame and counts as a
  // decoded frame, yet carries frame number 0.
  const auto concealed = decoder->concealLostPacket();
  ASSERT_TRUE(concealed.has_value());
  EXPECT_EQ(framesOf(*concealed), 960);
  EXPECT_EQ(concealed->frameNumber, 0u);
  EXPECT_EQ(decoder->statistics().totalFrames, 1u);

  core::EncodedAudio empty;
  empty.timestamp = MediaTime(5, 100);
  empty.frameNumber = 7;
  // An empty packet gives empty audio with its time and number passed through. The frame count
  // stays at 1, which shows that it was not concealed as a lost packet.
  const auto nothing = decoder->decode(empty);
  EXPECT_EQ(core::byteCount(nothing->audioData), 0u);
  EXPECT_EQ(nothing->timestamp, MediaTime(5, 100));
  EXPECT_EQ(nothing->frameNumber, 7u);
  EXPECT_EQ(decoder->statistics(), (OpusDecoderWrapper::Statistics{1, 0}));

  // A packet libopus refuses is counted and leaves the decoder usable.
  core::EncodedAudio garbage = stereo.packets[0];
  garbage.audioData = core::makeSharedBytes(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF});
  const auto bad = decoder->decode(garbage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, core::AudioEncodingError::Kind::encodingFailed);
  EXPECT_TRUE(bad.error().reason.starts_with("opus_decode_float failed: ")) << bad.error().reason;
  EXPECT_EQ(decoder->statistics(), (OpusDecoderWrapper::Statistics{1, 1}));
  EXPECT_TRUE(decoder->decode(stereo.packets[0]).has_value());

  const auto at16k = makeOpusDecoderForTest(16000, 1, std::nullopt);
  // The concealed length follows the decoder's rate: 20 ms at 16 kHz are 320 frames.
  EXPECT_EQ(framesOf(*at16k->concealLostPacket()), 320);

  decoder->close();
  EXPECT_EQ(decoder->decode(stereo.packets[1]).error().reason, "Decoder not initialized");
  EXPECT_EQ(decoder->concealLostPacket().error().reason, "Decoder not initialized");
}

}  // namespace
}  // namespace qel::codecs
