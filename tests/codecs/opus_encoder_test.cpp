/*
 * Feeds the Opus encoder wrapper with chunks of audio and checks the headers, packet times, frame
 * numbers, counters and error texts that come back. The encoder cuts its input into 20 ms frames
 * and buffers the remainder, so many expectations depend on how many frames an earlier call left
 * over. A float chunk returns its packets together, with an optional error beside them, while
 * captured audio returns one packet or one error per call and queues the rest. The closing round
 * trip decodes whole streams to show that each tone returns on its own channel.
 */
#include "codecs/opus_encoder_wrapper.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../support/log_capture.hpp"
#include "audio_test_material.hpp"
#include "codecs/audio_sample_conversion.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using audio_test::floatChunk;
using audio_test::floatsOf;
using core::AudioChannelLayout;
using platform::MediaTime;

core::AudioEncodingSettings opusSettingsForTest(AudioChannelLayout layout, std::int64_t rate = 48000,
                                                std::int64_t bitrate = 128000) {
  return {core::AudioFormat::opus, layout, rate, bitrate, 0};
}

std::unique_ptr<OpusEncoderWrapper> makeOpusEncoderForTest(AudioChannelLayout layout, bool discrete = false,
                                                           std::int64_t bitrate = 128000) {
  auto encoder = OpusEncoderWrapper::create(opusSettingsForTest(layout, 48000, bitrate), discrete);
  EXPECT_TRUE(encoder.has_value());
  return encoder ? std::move(*encoder) : nullptr;
}

// The samples are interleaved, so the size is channels times frames. Silence is enough for tests
// that look only at counts, times and errors.
std::vector<float> silenceFrames(std::int64_t channels, std::int64_t frames) {
  return std::vector<float>(static_cast<std::size_t>(channels * frames), 0.0f);
}

TEST(OpusEncoder, IdentificationHeaders) {
  // Restricted low delay looks 2.5 ms ahead: 120 samples at 48 kHz.
  const std::vector<std::uint8_t> fixedPart{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1};
  struct Case {
    AudioChannelLayout layout;
    bool discrete;
    std::vector<std::uint8_t> tail;  // from the channel count on
  };
  // After the channel count come the pre-skip (120, 0), the rate (0x80, 0xBB is 0xBB80, or 48000),
  // the gain and the mapping family. Family 0 ends there. The others add the stream count, the
  // coupled count and one mapping byte per channel, as in 4, 2 and six entries for 5.1.
  const Case cases[] = {
      {AudioChannelLayout::mono, false, {1, 120, 0, 0x80, 0xBB, 0, 0, 0, 0, 0}},
      {AudioChannelLayout::stereo, false, {2, 120, 0, 0x80, 0xBB, 0, 0, 0, 0, 0}},
      {AudioChannelLayout::surround51, false, {6, 120, 0, 0x80, 0xBB, 0, 0, 0, 0, 1, 4, 2, 0, 4, 1, 2, 3, 5}},
      {AudioChannelLayout::stereo, true, {2, 120, 0, 0x80, 0xBB, 0, 0, 0, 0, 255, 2, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto encoder = makeOpusEncoderForTest(c.layout, c.discrete);
    auto expected = fixedPart;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(encoder->makeOpusHead(), expected) << static_cast<int>(c.layout) << (c.discrete ? " discrete" : "");
  }
  // 19 fixed bytes, 2 stream counts and 6 mapping entries make 27.
  EXPECT_EQ(makeOpusEncoderForTest(AudioChannelLayout::surround51)->makeOpusHead().size(), 27u);
  // Discrete stereo gets two uncoupled streams, so the channels are coded apart and not as a pair.
  EXPECT_EQ(makeOpusEncoderForTest(AudioChannelLayout::stereo, true)->multistreamLayout(),
            (MultistreamLayout{255, 2, 0, {0, 1}}));
}

TEST(OpusEncoder, RefusesFormatRateAndCustomLayout) {
  auto aac = opusSettingsForTest(AudioChannelLayout::stereo);
  aac.format = core::AudioFormat::aac;
  EXPECT_EQ(OpusEncoderWrapper::create(aac, false).error(),
            core::AudioEncodingError::unsupportedFormat(core::AudioFormat::aac));
  // The wrapper does not resample: a rate that Opus lacks is refused with a text that lists the
  // valid ones.
  EXPECT_EQ(OpusEncoderWrapper::create(opusSettingsForTest(AudioChannelLayout::stereo, 44100), false).error().reason,
            "Opus requires 8/12/16/24/48 kHz; got 44100 Hz");
  // A custom layout brings no channel count of its own, so zero channels reach the creation step
  // and are refused there.
  EXPECT_EQ(OpusEncoderWrapper::create(opusSettingsForTest(AudioChannelLayout::custom), false).error().reason,
            "opus_encoder_create(0ch) failed: invalid argument");
}

TEST(OpusEncoder, CutsChunksIntoFramesAndStampsFromTheAnchor) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  // 5000 frames make five packets of 960, with 200 left in the buffer.
  const auto first = encoder->encode(floatChunk(silenceFrames(2, 5000), 48000, 2, MediaTime(1, 1)));
  ASSERT_FALSE(first.error.has_value());
  ASSERT_EQ(first.packets.size(), 5u);
  EXPECT_EQ(encoder->bufferedFrames(), 200);
  for (std::size_t k = 0; k < 5; ++k) {
    // Times count on from the chunk's start at 1 s in steps of 20 ms: 1.00, 1.02, up to 1.08.
    // Frame numbers start at 1, not 0.
    EXPECT_EQ(first.packets[k].timestamp, MediaTime(1, 1) + MediaTime(static_cast<std::int64_t>(960 * k), 48000));
    EXPECT_EQ(first.packets[k].frameNumber, k + 1);
    EXPECT_DOUBLE_EQ(first.packets[k].duration, 0.02);
    EXPECT_EQ(first.packets[k].channelCount, 2);
  }

  // The next chunk's packet starts with the 200 buffered frames.
  const auto chunkTime = MediaTime(1, 1) + MediaTime(5000, 48000);
  const auto second = encoder->encode(floatChunk(silenceFrames(2, 760), 48000, 2, chunkTime));
  ASSERT_EQ(second.packets.size(), 1u);
  // The 200 old frames and 760 new ones fill one packet exactly. Its first sample is 200 frames
  // older than the chunk, so it is stamped 1.1 s, directly after the fifth packet.
  EXPECT_EQ(second.packets[0].timestamp, chunkTime - MediaTime(200, 48000));
  EXPECT_EQ(encoder->bufferedFrames(), 0);

  const auto stats = encoder->statistics();
  EXPECT_EQ(stats.framesProcessed, 6u);
  EXPECT_EQ(stats.currentBitrate, 128000);
  EXPECT_GT(stats.bytesEncoded, 0u);
  EXPECT_GT(stats.totalEncodeTime, 0.0);
}

TEST(OpusEncoder, RefusesAnotherRateWithoutTouchingTheBuffer) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  (void)encoder->encode(floatChunk(silenceFrames(2, 100), 48000, 2, MediaTime::zero()));
  const auto result = encoder->encode(floatChunk(silenceFrames(2, 2000), 44100, 2, MediaTime::zero()));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->reason,
            "Opus input sample rate 44100Hz does not match encoder 48000Hz; resample before encoding");
  // The refused chunk leaves the 100 frames from before in place, with nothing added, so audio at
  // the right rate can carry on from them.
  EXPECT_EQ(encoder->bufferedFrames(), 100);
}

TEST(OpusEncoder, ChannelDriftRebuildsWithRoomForTheNewChannels) {
  // 2 Mbit/s of noise over eight channels needs packets past the 4000
  // bytes a stereo encoder starts with.
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo, false, 2'000'000);
  EXPECT_EQ(encoder->maxPacketSize(), 4000);
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.opus.encoder"));

  // Noise barely compresses, so it pushes packets towards the full bitrate, where silence would
  // shrink to a few bytes. The fixed seed keeps runs repeatable.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> samples(8 * 960 * 5);
  for (auto& sample : samples) sample = noise(random);
  // The encoder was made for stereo but gets eight channels. It has to rebuild before it encodes,
  // and the same call must still return all five packets.
  const auto result = encoder->encode(floatChunk(samples, 48000, 8, MediaTime::zero()));
  ASSERT_FALSE(result.error.has_value()) << result.error->reason;
  ASSERT_EQ(result.packets.size(), 5u);
  // The new limit equals 1275 bytes, the largest Opus frame, for each channel plus 7: 8 × 1275 + 7
  // = 10207. Two channels would give only 2557, below the 4000 seen at the start.
  EXPECT_EQ(encoder->maxPacketSize(), 10207);
  EXPECT_EQ(encoder->frameSize(), 960);
  const auto largest = std::ranges::max(result.packets, {}, [](const auto& p) { return p.dataSize(); });
  // At 2 Mbit/s a 20 ms packet averages about 5000 bytes, so the old limit of 4000 would have been
  // too small.
  EXPECT_GT(largest.dataSize(), 4000);
  EXPECT_EQ(capture.messages().front(), "Opus input channel drift: was 2ch, now 8ch; rebuilding encoder");

  // The header must be fetched again after a rebuild, since one made earlier describes a stereo
  // stream. Eight channels move it to family 1, with a length of 21 + 8 = 29 bytes.
  const auto head = encoder->makeOpusHead();
  EXPECT_EQ(head[9], 8);
  EXPECT_EQ(head[18], 1);
  EXPECT_EQ(encoder->multistreamLayout().streamCount, 5);
  EXPECT_EQ(head.size(), 29u);

  // And back down to six: the layout follows.
  (void)encoder->encode(floatChunk(silenceFrames(6, 960), 48000, 6, MediaTime::zero()));
  EXPECT_EQ(encoder->multistreamLayout(), (MultistreamLayout{1, 4, 2, {0, 4, 1, 2, 3, 5}}));
  // The limit shrinks again as well: 6 × 1275 + 7 = 7657.
  EXPECT_EQ(encoder->maxPacketSize(), 7657);
}

TEST(OpusEncoder, SettingsUpdates) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  // Only the bitrate changes here, and the stereo layout stays in family 0.
  ASSERT_TRUE(encoder->updateSettings(opusSettingsForTest(AudioChannelLayout::stereo, 48000, 64000)).has_value());
  EXPECT_EQ(encoder->multistreamLayout().channelMappingFamily, 0);

  // A new rate gets 20 ms frames at that rate.
  ASSERT_TRUE(encoder->updateSettings(opusSettingsForTest(AudioChannelLayout::mono, 16000, 32000)).has_value());
  EXPECT_EQ(encoder->frameSize(), 320);
  // 320 frames are 20 ms at 16 kHz and fill exactly one packet. At the former 48 kHz frame size
  // they would only have been buffered.
  const auto result = encoder->encode(floatChunk(silenceFrames(1, 320), 16000, 1, MediaTime::zero()));
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ(result.packets.size(), 1u);
  EXPECT_EQ(encoder->makeOpusHead()[9], 1);

  EXPECT_EQ(encoder->updateSettings(opusSettingsForTest(AudioChannelLayout::stereo, 22050)).error().reason,
            "Opus requires 8/12/16/24/48 kHz; got 22050 Hz");

  // A drift to more channels than a header can name is refused up front.
  const auto wide = encoder->encode(floatChunk(silenceFrames(300, 1), 16000, 300, MediaTime::zero()));
  ASSERT_TRUE(wide.error.has_value());
  EXPECT_EQ(wide.error->reason, "opus_multistream_surround_encoder_create(300ch) failed: invalid argument");
}

TEST(OpusEncoder, JumpBackOfTheSourceClockReAnchors) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  (void)encoder->encode(floatChunk(silenceFrames(2, 500), 48000, 2, MediaTime(10, 1)));
  // Capturing starts after the first chunk, so the single message expected below belongs to the
  // jump.
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.opus.encoder"));
  // Counting the 500 buffered frames back from 0.005 s gives about -0.0054 s, the anchor that the
  // log shows. The old frames belong to audio near 10 s and are dropped, so the 960 new ones form
  // a packet at their own time and leave nothing behind.
  const auto result = encoder->encode(floatChunk(silenceFrames(2, 960), 48000, 2, MediaTime(5, 1000)));
  ASSERT_EQ(result.packets.size(), 1u);
  EXPECT_EQ(result.packets[0].timestamp, MediaTime(5, 1000));
  EXPECT_EQ(encoder->bufferedFrames(), 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Opus re-anchor: discontinuous source clock (anchor=-0.00"));
  EXPECT_TRUE(capture.messages()[0].ends_with("flushing 500 leftover frames and re-anchoring at 0.005s"));
}

TEST(AudioSampleConversion, IntegerSamplesBecomeFloat) {
  const std::int16_t shorts[] = {16384, -32768};
  const std::int32_t ints[] = {1 << 30, INT32_MIN};
  // Integers are scaled by the size of their negative limit, so 16384 / 32768 is 0.5 and the
  // lowest value becomes exactly -1.0. The 32-bit case below does the same with 2^31.
  EXPECT_EQ(floatSamplesOf(std::span(reinterpret_cast<const std::uint8_t*>(shorts), 4), core::AudioSampleFormat::int16),
            (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(floatSamplesOf(std::span(reinterpret_cast<const std::uint8_t*>(ints), 8), core::AudioSampleFormat::int32),
            (std::vector<float>{0.5f, -1.0f}));
  // Going from three channels to two drops the third sample of each frame and mixes nothing in.
  // Going up fills the added channel with zero.
  EXPECT_EQ(adaptChannelCount(std::vector<float>{1, 2, 3, 4, 5, 6}, 3, 2), (std::vector<float>{1, 2, 4, 5}));
  EXPECT_EQ(adaptChannelCount(std::vector<float>{1, 2}, 2, 3), (std::vector<float>{1, 2, 0}));
  // One sample is not a whole stereo frame, and such input gives an empty result.
  EXPECT_TRUE(adaptChannelCount(std::vector<float>{1}, 2, 3).empty());
}

TEST(OpusEncoder, SixteenBitCapturedAudioIsEncoded) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::mono);
  std::vector<std::int16_t> samples(960, 16384);
  core::CapturedAudio audio;
  // 960 samples of two bytes are 1920 bytes, one full mono frame. Read as 4-byte floats they would
  // be only 480 frames, and no packet would come out yet.
  audio.audioData = core::makeSharedBytes(std::span(reinterpret_cast<const std::uint8_t*>(samples.data()), 1920));
  audio.sampleRate = 48000;
  audio.channelCount = 1;
  audio.bitsPerSample = 16;
  const auto packet = encoder->encode(audio);
  ASSERT_TRUE(packet.has_value());
  EXPECT_GT(packet->dataSize(), 0);
  EXPECT_EQ(packet->frameNumber, 1u);
}

TEST(OpusEncoder, CapturedAudioHandsOutEveryPacketInOrder) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  core::CapturedAudio audio;
  audio.sampleRate = 48000;
  audio.channelCount = 2;
  audio.bitsPerSample = 32;
  // Each call reuses the same audio object with new silence and a new start, given in frames at 48
  // kHz, and hands back the one packet that the encoder returns.
  const auto feed = [&](std::int64_t frames, std::int64_t at) {
    audio.audioData = audio_test::bytesOfFloats(silenceFrames(2, frames));
    audio.timestamp = MediaTime(at, 48000);
    return encoder->encode(audio);
  };
  // 2000 frames complete two packets; the second waits for the next call.
  std::vector<std::uint64_t> numbers;
  for (const auto& [frames, at] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{2000, 0}, {100, 2000}, {100, 2100}}) {
    const auto packet = feed(frames, at);
    ASSERT_TRUE(packet.has_value());
    // An empty packet means that nothing was ready. It is noted as 0, which cannot be mistaken for
    // a real packet because frame numbers start at 1.
    numbers.push_back(packet->dataSize() > 0 ? packet->frameNumber : 0);
  }
  // The first call leaves 80 frames and one queued packet. The second adds 100 frames and hands
  // out that packet. The third brings the buffer to 280 frames, still short of 960, so it returns
  // an empty packet.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(encoder->queuedPackets(), 0u);
  const auto next = feed(860, 2200);  // with the 280 buffered, completes the third
  EXPECT_EQ(next->frameNumber, 3u);
  // The packet begins with the 280 buffered frames, so its time is 2200 - 280 = 1920 frames.
  EXPECT_EQ(next->timestamp, MediaTime(1920, 48000));
}

TEST(OpusEncoder, ErrorMidChunkKeepsThePacketsBeforeIt) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  // The hook gets the number of the frame about to be encoded and makes the encoder fail when it
  // returns true.
  encoder->refuseFramesForTesting([](std::uint64_t number) { return number == 3; });
  const auto result = encoder->encode(floatChunk(silenceFrames(2, 960 * 4), 48000, 2, MediaTime::zero()));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->reason, "opus_encode_float failed: internal error");
  // Packets 1 and 2 were finished before the failure and must not be lost. The third frame is used
  // up, while the fourth is not tried and stays buffered.
  ASSERT_EQ(result.packets.size(), 2u);
  EXPECT_EQ(result.packets[1].frameNumber, 2u);
  EXPECT_EQ(encoder->statistics().errorCount, 1u);
  EXPECT_EQ(encoder->bufferedFrames(), 960);  // the frame after the failed one

  // Through the one-packet interface: the error comes first, the packets on
  // the following calls.
  encoder->refuseFramesForTesting([](std::uint64_t number) { return number == 5; });
  core::CapturedAudio audio;
  audio.sampleRate = 48000;
  audio.channelCount = 2;
  audio.bitsPerSample = 32;
  audio.audioData = audio_test::bytesOfFloats(silenceFrames(2, 960 * 2));
  EXPECT_FALSE(encoder->encode(audio).has_value());
  // An empty function switches the refusals off again.
  encoder->refuseFramesForTesting({});
  // Audio without frames adds nothing to encode, so the next calls only drain the queue: packets 3
  // and 4, then an empty one.
  audio.audioData = audio_test::bytesOfFloats(silenceFrames(2, 0));
  EXPECT_EQ(encoder->encode(audio)->frameNumber, 3u);
  EXPECT_EQ(encoder->encode(audio)->frameNumber, 4u);
  EXPECT_EQ(encoder->encode(audio)->dataSize(), 0);
  EXPECT_EQ(encoder->statistics().errorCount, 2u);
}

TEST(OpusEncoder, ClosedEncoderFailsEveryFrame) {
  const auto encoder = makeOpusEncoderForTest(AudioChannelLayout::stereo);
  encoder->close();
  const auto result = encoder->encode(floatChunk(silenceFrames(2, 960), 48000, 2, MediaTime::zero()));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->reason, "opus_encode_float failed: invalid argument");
  // A frame sent after closing is reported and counted like any other encoding failure.
  EXPECT_EQ(encoder->statistics().errorCount, 1u);
}

// Channel count, family, and the decoder built from the header hears each
// input channel's tone on the same channel.
class OpusRoundTrip : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(OpusRoundTrip, TonesComeBackOnTheirChannels) {
  const std::int64_t channels = GetParam();
  const auto& stream = audio_test::opusStream(channels, false);
  // The decoder learns the mapping from the stream's own header, so header, encoder order and
  // decoder order have to agree for the tones to match.
  auto decoder = OpusDecoderWrapper::create(48000, channels, std::span<const std::uint8_t>(stream.head));
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> out;
  for (const auto& packet : stream.packets) {
    const auto decoded = (*decoder)->decode(packet);
    ASSERT_TRUE(decoded.has_value());
    const auto samples = floatsOf(core::bytesOf(decoded->audioData));
    out.insert(out.end(), samples.begin(), samples.end());
  }
  const auto tones = audio_test::channelTones(channels);
  for (std::int64_t channel = 0; channel < channels; ++channel) {
    // Comparing with each input tone catches leakage and swaps, not just a lost channel. The first
    // 100 ms are left out of the measurement.
    for (std::int64_t source = 0; source < channels; ++source) {
      const double amplitude =
          audio_test::toneAmplitude(out, channels, channel, tones[static_cast<std::size_t>(source)], 48000, 4800, 9600);
      if (source == channel)
        EXPECT_GT(amplitude, 0.15) << channels << "ch: channel " << channel;
      else
        EXPECT_LT(amplitude, 0.03) << channels << "ch: channel " << channel << " holds input " << source;
    }
  }
}

// One and two channels use family 0, which has no mapping table. Six and eight use family 1, where
// the channels are also reordered on the way in and out.
INSTANTIATE_TEST_SUITE_P(Channels, OpusRoundTrip, ::testing::Values(1, 2, 6, 8));

}  // namespace
}  // namespace qel::codecs
