// The programme Opus encoder: the 16-channel split into a 7.1 programme and
// a discrete stem bank, the checks on its input, and its permanent fall
// back to plain 8-channel Opus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../codecs/audio_test_signals.hpp"
#include "../support/log_capture.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/opus_programme_encoder.hpp"
#include "streamer_audio_fakes.hpp"

namespace qel::services {
namespace {

using core::AudioChannelLayout;
using core::AudioEncodingError;
using core::CapturedAudioSamples;
using platform::MediaTime;
using test_audio::floatSamples;

// Feeds tone blocks to the programme encoder and compares its packets byte for byte with those of
// plain Opus encoders given the same channels. A 16-channel block is split: channels 0 to 7 become
// the programme, channels 8 to 15 go to a stem encoder whose bytes travel as the packet's
// extension data. One packet takes 960 frames, 20 ms at 48000 Hz, so the tests of buffering feed
// 480 at a time. Once the stem encoder has failed, or could not start, packets carry the programme
// alone.
core::AudioEncodingSettings opusSettings(AudioChannelLayout layout) {
  return {core::AudioFormat::opus, layout, 48000, 512000, 0.8};
}

// Conditioning that changes nothing, so the encoders see the input itself and the byte comparisons
// with reference encoders hold.
const OpusProgrammeEncoder::Conditioning kAsIs = [](const CapturedAudioSamples& block) { return block; };

// The rate of 48000 has to match the one in opusSettings.
std::vector<float> tones(std::int64_t channels, std::int64_t frames) {
  return codecs::audio_test::toneFrames(channels, frames, 48000, codecs::audio_test::channelTones(channels));
}

// Channels [first, first + count) of interleaved frames.
std::vector<float> channelsOf(const std::vector<float>& frames, std::int64_t channels, std::int64_t first,
                              std::int64_t count) {
  // Steps through whole frames, so a trailing partial frame is left out. With 16 channels, first 8
  // and count 8, it takes samples 8 to 15, then 24 to 31, and so on.
  std::vector<float> out;
  for (std::size_t n = 0; n + static_cast<std::size_t>(channels) <= frames.size(); n += static_cast<std::size_t>(channels)) {
    for (std::int64_t c = 0; c < count; ++c) out.push_back(frames[n + static_cast<std::size_t>(first + c)]);
  }
  return out;
}

// Rate and bitrate are those the programme encoder is created with; other settings would give
// other bytes. Each call returns a fresh encoder, which matters because Opus carries state from
// one frame to the next.
std::unique_ptr<codecs::OpusEncoderWrapper> referenceEncoder(bool discrete) {
  return std::move(*codecs::OpusEncoderWrapper::create(opusSettings(AudioChannelLayout::surround71), discrete));
}

// Keeps a handle on the stem encoder the programme encoder is given.
struct StemFactory {
  // Not owned: the encoder belongs to the pointer handed back by the factory, so this may be used
  // only while the programme encoder keeps its stem encoder.
  codecs::OpusEncoderWrapper* made = nullptr;
  int calls = 0;
  // The returned function captures this object, which must therefore outlive every call to it.
  OpusProgrammeEncoder::StemEncoderFactory factory() {
    return [this](const core::AudioEncodingSettings& settings) {
      ++calls;
      auto encoder = OpusProgrammeEncoder::discreteStemEncoder()(settings);
      // A failed creation leaves the handle as it was, though the call has already been counted.
      if (encoder) made = encoder->get();
      return encoder;
    };
  }
};

TEST(OpusProgrammeEncoder, SixteenChannelsCarryTheStemBankAsExtension) {
  StemFactory stems;
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true,
                                                         stems.factory()));
  EXPECT_TRUE(encoder->usesStemLayout());
  EXPECT_EQ(encoder->primaryChannelCount(), 8);
  ASSERT_NE(stems.made, nullptr);
  EXPECT_EQ(encoder->stemHead(), stems.made->makeOpusHead());

  const auto input = tones(16, 960);
  const auto time = MediaTime(5, 1);
  const auto packets = encoder->encode(floatSamples(input, 16, time), kAsIs, kAsIs);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 1u);
  // The packet takes the time of the block, 5 seconds, because the block fills exactly one frame.
  EXPECT_EQ((*packets)[0].timestamp, time);

  // The same halves coded by encoders of their own give the same bytes.
  auto programme = referenceEncoder(false);
  auto bank = referenceEncoder(true);
  const auto expectedProgramme = programme->encode(floatSamples(channelsOf(input, 16, 0, 8), 8, time)).packets;
  const auto expectedStems = bank->encode(floatSamples(channelsOf(input, 16, 8, 8), 8, time)).packets;
  ASSERT_EQ(expectedStems.size(), 1u);
  EXPECT_EQ(*(*packets)[0].audioData, *expectedProgramme[0].audioData);
  ASSERT_TRUE((*packets)[0].opusExtensionData.has_value());
  // The first dereference opens the optional and the second the shared bytes, so contents are
  // compared and not handles.
  EXPECT_EQ(**(*packets)[0].opusExtensionData, *expectedStems[0].audioData);
  EXPECT_EQ(expectedStems[0].timestamp, time);
  EXPECT_EQ(encoder->opusHead(), programme->makeOpusHead());
}

TEST(OpusProgrammeEncoder, EightChannelsWithAStemBankCodeSilentStems) {
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true));
  const auto input = tones(8, 960);
  const auto packets = encoder->encode(floatSamples(input, 8, MediaTime::zero()), kAsIs, kAsIs);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 1u);
  auto bank = referenceEncoder(true);
  // The bank is fed zeros of the same length as the programme, 8 channels by 960 frames, so the
  // packet carries an extension even when the input has no stems.
  const auto silence = bank->encode(floatSamples(std::vector<float>(8 * 960, 0.0f), 8, MediaTime::zero())).packets;
  ASSERT_TRUE((*packets)[0].opusExtensionData.has_value());
  EXPECT_EQ(**(*packets)[0].opusExtensionData, *silence[0].audioData);
}

TEST(OpusProgrammeEncoder, WithoutTheExtensionChannelsEightToFifteenAreDropped) {
  StemFactory stems;
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), false,
                                                         stems.factory()));
  // With the extension off the factory is not even called, so no stem encoder exists to report a
  // head.
  EXPECT_EQ(stems.calls, 0);
  EXPECT_FALSE(encoder->stemHead().has_value());
  const auto input = tones(16, 960);
  const auto packets = encoder->encode(floatSamples(input, 16, MediaTime::zero()), kAsIs, kAsIs);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_FALSE((*packets)[0].opusExtensionData.has_value());
  auto programme = referenceEncoder(false);
  EXPECT_EQ(*(*packets)[0].audioData,
            *programme->encode(floatSamples(channelsOf(input, 16, 0, 8), 8, MediaTime::zero())).packets[0].audioData);
}

TEST(OpusProgrammeEncoder, StemLayoutRefusesWhatWasNotReconciled) {
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true));
  auto int16 = floatSamples(std::vector<float>(16 * 10, 0.0f), 16, MediaTime::zero());
  // Only the format tag changes, the bytes stay as they were, so the refusal rests on the tag.
  int16.format = core::AudioSampleFormat::int16;
  auto partial = floatSamples(std::vector<float>(16 * 10, 0.0f), 16, MediaTime::zero());
  auto bytes = *partial.data;
  // Four bytes are one Float32 sample: 159 of 160 remain, which is no longer a whole number of
  // 16-channel frames.
  bytes.resize(bytes.size() - 4);
  partial.data = core::makeSharedBytes(std::move(bytes));
  const std::vector<std::pair<const char*, CapturedAudioSamples>> refused{
      {"12 channels", floatSamples(std::vector<float>(12 * 10, 0.0f), 12, MediaTime::zero())},
      {"int16", int16},
      {"partial frame", partial},
  };
  for (const auto& [name, block] : refused) {
    const auto result = encoder->encode(block, kAsIs, kAsIs);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), AudioEncodingError::encodingFailed("16-channel Opus requires reconciled Float32 PCM"))
        << name;
  }
  // Refused input is not a stem failure, so the bank survives all three blocks.
  EXPECT_TRUE(encoder->hasStems());

  // A stereo programme passes whatever it is given to its one encoder.
  auto stereo = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::stereo), true));
  EXPECT_FALSE(stereo->usesStemLayout());
  EXPECT_FALSE(stereo->stemHead().has_value());
  int calls = 0;
  const OpusProgrammeEncoder::Conditioning counting = [&](const CapturedAudioSamples& block) {
    ++calls;
    return block;
  };
  EXPECT_TRUE(stereo->encode(floatSamples(tones(2, 960), 2, MediaTime::zero()), counting, counting).has_value());
  // The same counter serves both callbacks, so a count of 1 shows that a stereo block is
  // conditioned once and no stem pass takes place.
  EXPECT_EQ(calls, 1);
}

TEST(OpusProgrammeEncoder, ConditionsStemsFirstAndNothingForAnEmptyBlock) {
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true));
  std::vector<std::string> calls;
  const OpusProgrammeEncoder::Conditioning programme = [&](const CapturedAudioSamples& block) {
    // Recording the channel count shows that conditioning works on the 8-channel halves after the
    // split, not on the 16-channel block.
    calls.push_back("programme " + std::to_string(block.channelCount));
    return block;
  };
  const OpusProgrammeEncoder::Conditioning stems = [&](const CapturedAudioSamples& block) {
    calls.push_back("stems " + std::to_string(block.channelCount));
    return block;
  };
  const auto empty = encoder->encode(floatSamples({}, 16, MediaTime::zero()), programme, stems);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(calls.empty());

  (void)encoder->encode(floatSamples(tones(16, 960), 16, MediaTime::zero()), programme, stems);
  EXPECT_EQ(calls, (std::vector<std::string>{"stems 8", "programme 8"}));
}

TEST(OpusProgrammeEncoder, LessThanAFrameKeepsTheStems) {
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true));
  const auto input = tones(16, 960);
  // Samples are interleaved, so 480 frames of 16 channels are the first 7680 floats, half of what
  // a packet needs.
  const std::vector<float> firstHalf(input.begin(), input.begin() + 16 * 480);
  const std::vector<float> secondHalf(input.begin() + 16 * 480, input.end());
  const auto nothing = encoder->encode(floatSamples(firstHalf, 16, MediaTime::zero()), kAsIs, kAsIs);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  // A stem encoder that returns no packet yet is only waiting for more audio, which must not be
  // taken for a failure.
  EXPECT_TRUE(encoder->hasStems());
  const auto packets = encoder->encode(floatSamples(secondHalf, 16, MediaTime(480, 48000)), kAsIs, kAsIs);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_TRUE((*packets)[0].opusExtensionData.has_value());
  // The packet is stamped with the time of its first sample, which came with the first block, and
  // not with that of the block that completed it.
  EXPECT_EQ((*packets)[0].timestamp, MediaTime::zero());
}

TEST(OpusProgrammeEncoder, FailingStemEncoderLeavesTheProgrammeForGood) {
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.opus.programme"));
  StemFactory stems;
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true,
                                                         stems.factory()));
  // Frames count from 1, so the first encode succeeds and the second is the one refused.
  stems.made->refuseFramesForTesting([](std::uint64_t frame) { return frame == 2; });
  const auto input = tones(16, 960);
  const auto first = encoder->encode(floatSamples(input, 16, MediaTime::zero()), kAsIs, kAsIs);
  ASSERT_TRUE((*first)[0].opusExtensionData.has_value());
  const auto second = encoder->encode(floatSamples(input, 16, MediaTime(960, 48000)), kAsIs, kAsIs);
  // The stem failure is not passed on to the caller: the call succeeds and its packet still holds
  // the programme.
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_FALSE((*second)[0].opusExtensionData.has_value());
  EXPECT_FALSE(encoder->stemHead().has_value());
  EXPECT_FALSE(encoder->hasStems());
  const auto third = encoder->encode(floatSamples(input, 16, MediaTime(1920, 48000)), kAsIs, kAsIs);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_FALSE((*third)[0].opusExtensionData.has_value());
  // Still the one call from creation, so the lost stem encoder is not replaced on the third block.
  EXPECT_EQ(stems.calls, 1);
  // One message for three encodes: the loss is logged when it happens and not again on later
  // blocks.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Opus stem encode failed: encodingFailed(\"")) << capture.messages()[0];
}

TEST(OpusProgrammeEncoder, StemEncoderThatCannotStartLeavesEightChannels) {
  auto capture = test_support::LogCapture(platform::logger("qel.codecs.opus.programme"));
  const auto failing = [](const core::AudioEncodingSettings&) -> OpusProgrammeEncoder::EncoderResult {
    return std::unexpected(AudioEncodingError::initializationFailed("no stems today"));
  };
  // Creation itself still succeeds when the stem factory fails; the cause goes to the log instead
  // of to the caller.
  auto encoder =
      std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true, failing));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Using 8-channel Opus after stem encoder startup failure: "
                                                          "initializationFailed(\"no stems today\")"}));
  EXPECT_FALSE(encoder->stemHead().has_value());
  // The input stays 16 channels wide, so the fallback still accepts such blocks and codes the
  // programme from them.
  const auto packets = encoder->encode(floatSamples(tones(16, 960), 16, MediaTime::zero()), kAsIs, kAsIs);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_FALSE((*packets)[0].opusExtensionData.has_value());
}

TEST(OpusProgrammeEncoder, PrimaryFailureDiscardsBothEncodersPendingAudio) {
  auto encoder = std::move(*OpusProgrammeEncoder::create(opusSettings(AudioChannelLayout::surround151), true));
  (void)encoder->encode(floatSamples(tones(16, 480), 16, MediaTime::zero()), kAsIs, kAsIs);
  // The block is well formed but marked 44100 Hz while the encoder was set up for 48000, so it
  // gets past the layout checks and fails in encoding.
  const auto refused = encoder->encode(floatSamples(tones(16, 480), 16, MediaTime::zero(), 44100), kAsIs, kAsIs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AudioEncodingError::Kind::encodingFailed);
  // Had the first half stayed pending, this half would complete a frame.
  const auto after = encoder->encode(floatSamples(tones(16, 480), 16, MediaTime(1, 1)), kAsIs, kAsIs);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  // Discarding pending audio is not the same as giving up the stems: the bank stays in use after a
  // programme failure.
  EXPECT_TRUE(encoder->hasStems());
  const auto completed = encoder->encode(floatSamples(tones(16, 480), 16, MediaTime(1, 1) + MediaTime(480, 48000)),
                                         kAsIs, kAsIs);
  ASSERT_EQ(completed->size(), 1u);
  // The time is that of the first block after the failure. A stamp of zero would mean that audio
  // from before it had survived.
  EXPECT_EQ((*completed)[0].timestamp, MediaTime(1, 1));
  EXPECT_TRUE((*completed)[0].opusExtensionData.has_value());
}

}  // namespace
}  // namespace qel::services
