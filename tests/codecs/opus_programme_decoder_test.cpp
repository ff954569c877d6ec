/*
 * Checks the programme decoder, which joins a primary Opus stream and an optional eight-channel
 * stem stream into one interleaved output, with the primary channels first. A sixteen-channel
 * programme is encoded once and shared, and each test feeds its packets in order to a decoder of
 * its own. The primary sets the length of the output. A stem packet that is missing or does not
 * fit turns into silence, and a stem header that does not suit leaves a decoder for the primary
 * alone, while a primary that cannot be set up is an error.
 */
#include "codecs/opus_programme_decoder.hpp"

#include <gtest/gtest.h>

#include <opus_multistream.h>

#include "audio_test_material.hpp"

namespace qel::codecs {
namespace {

using audio_test::floatsOf;
using platform::MediaTime;

// A 16-channel programme: channels 0-7 as the surround primary, 8-15 as
// discrete stems, each channel with its own tone; 400 ms.
struct SixteenChannelProgramme {
  std::vector<std::uint8_t> primaryHead, stemHead;
  // Packets with the same index in both lists cover the same 20 ms, so tests can pair them by
  // index.
  std::vector<core::EncodedAudio> primary, stems;
};

const SixteenChannelProgramme& sixteenChannelProgramme() {
  // The programme is built on first use and then kept, because encoding it for each test would be
  // slow. It is const, so tests that need a changed header patch a copy.
  static const SixteenChannelProgramme programme = [] {
    SixteenChannelProgramme made;
    const auto tones = audio_test::channelTones(16);
    // 19200 frames are exactly 20 packets of 960, so nothing stays behind in either encoder's
    // buffer.
    const std::int64_t frames = 19200;
    const auto all = audio_test::toneFrames(16, frames, 48000, tones);
    std::vector<float> primary, stems;
    for (std::int64_t f = 0; f < frames; ++f) {
      // Splits each interleaved frame in two. For frame 1, samples 16 to 23 go to the primary and
      // 24 to 31 to the stems.
      primary.insert(primary.end(), all.begin() + f * 16, all.begin() + f * 16 + 8);
      stems.insert(stems.end(), all.begin() + f * 16 + 8, all.begin() + f * 16 + 16);
    }
    const core::AudioEncodingSettings settings{core::AudioFormat::opus, core::AudioChannelLayout::surround71, 48000,
                                               512000, 0};
    // Both encoders share their settings and differ only in the discrete flag. That gives both
    // headers the same pre-skip, without which the stems would not be accepted.
    auto primaryEncoder = OpusEncoderWrapper::create(settings, false);
    auto stemEncoder = OpusEncoderWrapper::create(settings, true);
    made.primary = (*primaryEncoder)->encode(audio_test::floatChunk(primary, 48000, 8, MediaTime::zero())).packets;
    made.stems = (*stemEncoder)->encode(audio_test::floatChunk(stems, 48000, 8, MediaTime::zero())).packets;
    made.primaryHead = (*primaryEncoder)->makeOpusHead();
    made.stemHead = (*stemEncoder)->makeOpusHead();
    return made;
  }();
  return programme;
}

std::unique_ptr<OpusProgrammeDecoder> makeProgrammeForTest(std::int64_t channels,
                                                           std::optional<std::vector<std::uint8_t>> head,
                                                           std::optional<std::vector<std::uint8_t>> stemHead) {
  auto decoder = OpusProgrammeDecoder::create(
      48000, channels, head ? std::optional<std::span<const std::uint8_t>>(*head) : std::nullopt,
      stemHead ? std::optional<std::span<const std::uint8_t>>(*stemHead) : std::nullopt);
  EXPECT_TRUE(decoder.has_value());
  return decoder ? std::move(*decoder) : nullptr;
}

// The span only views the packet's bytes, so the packet has to outlive its use. The shared
// programme does, being static.
std::span<const std::uint8_t> bytesOfPacket(const core::EncodedAudio& packet) {
  return core::bytesOf(packet.audioData);
}

TEST(OpusProgrammeDecoder, SixteenChannelsCarryEveryToneOnItsChannel) {
  const auto& programme = sixteenChannelProgramme();
  const auto decoder = makeProgrammeForTest(8, programme.primaryHead, programme.stemHead);
  ASSERT_TRUE(decoder->hasStems());
  EXPECT_EQ(decoder->outputChannelCount(), 16);
  EXPECT_EQ(decoder->channelCount(), 8);

  std::vector<float> out;
  for (std::size_t i = 0; i < programme.primary.size(); ++i) {
    const auto decoded = decoder->decode(bytesOfPacket(programme.primary[i]), bytesOfPacket(programme.stems[i]),
                                         programme.primary[i].timestamp);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->channelCount, 16);
    // A frame of 16 float channels takes 64 bytes, so the 840 frames left after the priming are
    // 53760 bytes.
    if (i == 0) EXPECT_EQ(core::byteCount(decoded->audioData), (960u - 120u) * 64u);  // pre-skip 120 at 48 kHz
    const auto samples = floatsOf(core::bytesOf(decoded->audioData));
    out.insert(out.end(), samples.begin(), samples.end());
  }
  const auto tones = audio_test::channelTones(16);
  for (std::int64_t channel = 0; channel < 16; ++channel) {
    const auto own =
        audio_test::toneAmplitude(out, 16, channel, tones[static_cast<std::size_t>(channel)], 48000, 4800, 9600);
    EXPECT_GT(own, 0.15) << "channel " << channel;
    // The second tone belongs to the same place in the other half, so channel 3 is checked against
    // 11 and channel 11 against 3. Swapped or mixed halves would show up here.
    const auto neighbour = audio_test::toneAmplitude(
        out, 16, channel, tones[static_cast<std::size_t>((channel + 8) % 16)], 48000, 4800, 9600);
    EXPECT_LT(neighbour, 0.03) << "channel " << channel;
  }
}

TEST(OpusProgrammeDecoder, StemsAreAlignedByThePrimaryPreSkip) {
  const auto& programme = sixteenChannelProgramme();
  const auto decoder = makeProgrammeForTest(8, programme.primaryHead, programme.stemHead);
  // The stem stream alone, dropping its own priming.
  auto alone = OpusDecoderWrapper::create(48000, 8, std::span<const std::uint8_t>(programme.stemHead));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto combined = floatsOf(core::bytesOf(
        decoder->decode(bytesOfPacket(programme.primary[i]), bytesOfPacket(programme.stems[i]), MediaTime::zero())
            ->audioData));
    const auto stems = floatsOf(core::bytesOf((*alone)->decode(programme.stems[i])->audioData));
    // Both outputs have the same number of frames, the combined one with 16 channels and the other
    // with 8. The first packet matters most, as both must have dropped the same priming.
    ASSERT_EQ(combined.size(), 2 * stems.size());
    for (std::size_t f = 0; f < stems.size() / 8; ++f) {
      // Samples must match exactly, not just closely. A shift by a single frame between primary
      // and stems would fail here.
      for (std::size_t c = 0; c < 8; ++c) ASSERT_EQ(combined[f * 16 + 8 + c], stems[f * 8 + c]) << i << "/" << f;
    }
  }
}

TEST(OpusProgrammeDecoder, MissingOrOddStemPacketsLeaveTheStemsSilent) {
  const auto& programme = sixteenChannelProgramme();
  const auto decoder = makeProgrammeForTest(8, programme.primaryHead, programme.stemHead);
  const auto silentHalf = [](const core::CapturedAudio& audio) {
    const auto samples = floatsOf(core::bytesOf(audio.audioData));
    // Audio without samples counts as not silent, so a decode that returned nothing cannot pass as
    // silence.
    bool silent = !samples.empty();
    for (std::size_t at = 0; at < samples.size(); at += 16) {
      for (std::size_t c = 8; c < 16; ++c) silent = silent && samples[at + c] == 0.0f;
    }
    return silent;
  };
  (void)decoder->decode(bytesOfPacket(programme.primary[0]), bytesOfPacket(programme.stems[0]), MediaTime::zero());
  const auto before = decoder->stemStatistics().totalFrames;
  // Without a stem packet the output keeps its 16 channels, so the format does not change in the
  // middle of playback.
  const auto missing = decoder->decode(bytesOfPacket(programme.primary[1]), std::nullopt, MediaTime(960, 48000));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->channelCount, 16);
  EXPECT_TRUE(silentHalf(*missing));
  // The stem decoder still moves on by one frame, which keeps its state in step with the primary
  // for the next packet.
  EXPECT_EQ(decoder->stemStatistics().totalFrames, before + 1);  // its concealment ran

  const std::vector<std::uint8_t> garbage{0xFF, 0xFF};
  const auto undecodable = decoder->decode(bytesOfPacket(programme.primary[2]), garbage, MediaTime(1920, 48000));
  EXPECT_TRUE(silentHalf(*undecodable));

  // A 40 ms stem packet, straight from libopus.
  int error = 0, streams = 0, coupled = 0;
  unsigned char mapping[8];
  // The wrapper's encoder cuts 20 ms frames only, so a longer packet has to be made with libopus
  // directly. Family 255 gives eight discrete channels, like the stem stream.
  OpusMSEncoder* encoder = opus_multistream_surround_encoder_create(48000, 8, 255, &streams, &coupled, mapping,
                                                                    OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  // The input is not silent, so silence in the stem half can only come from the decoder rejecting
  // the packet.
  std::vector<float> pcm(1920 * 8, 0.1f);
  std::vector<std::uint8_t> long40(4000 * 8);
  const int size =
      opus_multistream_encode_float(encoder, pcm.data(), 1920, long40.data(), static_cast<int>(long40.size()));
  // The encoder is freed before the size is checked, since a failed ASSERT returns at once and
  // would leak it.
  opus_multistream_encoder_destroy(encoder);
  ASSERT_GT(size, 0);
  long40.resize(static_cast<std::size_t>(size));
  const auto forty = decoder->decode(bytesOfPacket(programme.primary[3]), long40, MediaTime(2880, 48000));
  ASSERT_TRUE(forty.has_value());
  // The primary holds 960 frames and the stem packet 1920. The output keeps the primary's length,
  // 61440 bytes, and the stem half is silenced rather than cut or carried over.
  EXPECT_EQ(core::byteCount(forty->audioData), 960u * 64u);
  EXPECT_TRUE(silentHalf(*forty));
}

TEST(OpusProgrammeDecoder, StemsOnlyBesideAnEightChannelPrimaryWithTheSamePreSkip) {
  const auto& programme = sixteenChannelProgramme();
  auto otherPreSkip = programme.stemHead;
  // Changes the pre-skip from 120 to 200. The two streams would then start 80 frames apart, so the
  // stems are left out.
  otherPreSkip[10] = 200;
  const auto mismatched = makeProgrammeForTest(8, programme.primaryHead, otherPreSkip);
  EXPECT_FALSE(mismatched->hasStems());
  EXPECT_EQ(mismatched->outputChannelCount(), 8);
  // A stem packet may still be passed in; it is ignored and the output has the primary's eight
  // channels.
  const auto decoded =
      mismatched->decode(bytesOfPacket(programme.primary[0]), bytesOfPacket(programme.stems[0]), MediaTime::zero());
  EXPECT_EQ(decoded->channelCount, 8);

  const auto& surround = audio_test::opusStream(6, false);
  EXPECT_FALSE(makeProgrammeForTest(6, surround.head, programme.stemHead)->hasStems());

  auto broken = programme.stemHead;
  // Ten bytes are too short for an OpusHead. A bad stem header costs only the stems and does not
  // make creation fail.
  broken.resize(10);
  EXPECT_FALSE(makeProgrammeForTest(8, programme.primaryHead, broken)->hasStems());

  // Twelve channels without a header have no known mapping, and since this concerns the primary,
  // creation itself fails.
  const auto refused = OpusProgrammeDecoder::create(48000, 12, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(description(refused.error()), "An OpusHead is required to decode 12 channels");
}

TEST(OpusProgrammeDecoder, CloseEndsDecoding) {
  const auto& programme = sixteenChannelProgramme();
  const auto decoder = makeProgrammeForTest(8, programme.primaryHead, programme.stemHead);
  decoder->close();
  const auto decoded =
      decoder->decode(bytesOfPacket(programme.primary[0]), bytesOfPacket(programme.stems[0]), MediaTime::zero());
  ASSERT_FALSE(decoded.has_value());
  // After closing, a decode returns the same error text as the plain decoder wrapper, even though
  // valid packets are passed in.
  EXPECT_EQ(decoded.error().reason, "Decoder not initialized");
}

}  // namespace
}  // namespace qel::codecs
