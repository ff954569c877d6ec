// The publisher's audio formats without a network: each format's packets go
// through the player's own decoders (or its PCM reading), are laid out at
// their timestamps, and every click must start at its flash frame's sample;
// the stream description's audio block must name what the player decodes
// (24-bit PCM named so that the player refuses it); and the audio options
// refuse what a format cannot carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/audio_sample_conversion.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "publish/programme_audio_encoder.hpp"
#include "publish/publish_options.hpp"
#include "programme_sound_timeline.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"

namespace qel::publish {
namespace {

struct AudioFormatCase {
  const char* name;
  std::vector<std::string> arguments;
  transport::SMAudioCodec codec;
  int rate;
  int channels;
  std::int64_t bitsPerSample;
  bool playable;
  std::int64_t packetFrames;  // frames between packet timestamps
  // How far a click's onset may stray from its flash frame's sample: none
  // for PCM; a coded click starts within a millisecond of it.
  std::int64_t onsetSlackFrames;
};

TEST(PublishAudioFormatTest, ClicksStartAtTheirFlashFramesThroughThePlayersDecoders) {
  using transport::SMAudioCodec;
  const std::vector<AudioFormatCase> cases{
      {"opus stereo", {}, SMAudioCodec::opus, 48000, 2, 16, true, 960, 48},
      {"opus 5.1", {"--channels", "6"}, SMAudioCodec::opus, 48000, 6, 16, true, 960, 48},
      {"aac stereo", {"--audio-codec", "aac"}, SMAudioCodec::aac, 48000, 2, 16, true, 1024, 48},
      {"aac 5.1 at 44.1 kHz",
       {"--audio-codec", "aac", "--audio-rate", "44100", "--channels", "6"},
       SMAudioCodec::aac,
       44100,
       6,
       16,
       true,
       1024,
       44},
      {"pcm16", {"--audio-codec", "pcm16"}, SMAudioCodec::pcm, 48000, 2, 16, true, 960, 0},
      {"pcm16 at 44.1 kHz",
       {"--audio-codec", "pcm16", "--audio-rate", "44100"},
       SMAudioCodec::pcm,
       44100,
       2,
       16,
       true,
       882,
       0},
      {"pcm24 mono", {"--audio-codec", "pcm24", "--channels", "1"}, SMAudioCodec::pcm, 48000, 1, 24, false, 960, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const PublishOptions& options = *parsed->options;
    const ProgrammeClock clock(options.rate);
    auto encoder = ProgrammeAudioEncoder::create(options, clock);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();

    const auto description = (*encoder)->description();
    EXPECT_EQ(description.codec, c.codec);
    EXPECT_EQ(description.sampleRate, c.rate);
    EXPECT_EQ(description.channelCount, c.channels);
    EXPECT_EQ(description.bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(description.channelLayout, transport::AudioConfig::defaultChannelLayout(c.channels));
    const auto configuration = transport::NativePlaybackAudioConfiguration::decoderFor(description, false);
    EXPECT_EQ(configuration.disablesPlayback(), !c.playable);

    std::vector<ProgrammeAudioPacket> packets;
    (*encoder)->encodeUpTo(static_cast<std::uint64_t>(c.rate) * 5 / 2,
                           [&](const ProgrammeAudioPacket& packet) { packets.push_back(packet); });
    ASSERT_GE(packets.size(), 2U);
    for (std::size_t i = 1; i < packets.size(); ++i) {
      const auto expected =
          static_cast<std::uint64_t>(c.packetFrames) * 1'000'000ull / static_cast<std::uint64_t>(c.rate);
      EXPECT_NEAR(static_cast<double>(packets[i].timestampUs - packets[i - 1].timestampUs),
                  static_cast<double>(expected), 1.0)
          << "packet " << i;
    }

    AudioFormatTimeline timeline{c.rate, {}};
    if (c.codec == SMAudioCodec::opus) {
      const auto head = configuration.opusHead();
      auto decoder = codecs::OpusProgrammeDecoder::create(c.rate, c.channels, head, std::nullopt);
      ASSERT_TRUE(decoder.has_value());
      EXPECT_EQ((*decoder)->outputChannelCount(), c.channels);
      for (const auto& packet : packets) {
        auto decoded =
            (*decoder)->decode(packet.payload, std::nullopt,
                               platform::MediaTime(static_cast<std::int64_t>(packet.timestampUs), 1'000'000));
        ASSERT_TRUE(decoded.has_value());
        if (!decoded->audioData) continue;
        const auto at = decoded->timestamp.converted(1'000'000);
        ASSERT_TRUE(at.has_value());
        timeline.place(static_cast<std::uint64_t>(at->value), audioFormatFloats(*decoded->audioData), c.channels);
      }
    } else if (c.codec == SMAudioCodec::aac) {
      const auto asc = configuration.aacAudioSpecificConfig();
      ASSERT_TRUE(asc.has_value());
      auto decoder = codecs::AACDecoderWrapper::create(c.rate, c.channels, std::span<const std::uint8_t>(*asc));
      ASSERT_TRUE(decoder.has_value());
      EXPECT_EQ((*decoder)->channelCount(), c.channels);
      for (const auto& packet : packets) {
        const auto decoded = (*decoder)->decode(packet.payload);
        ASSERT_TRUE(decoded.has_value());
        timeline.place(packet.timestampUs, audioFormatFloats(*decoded), c.channels);
      }
    } else {
      const auto bytesPerFrame = static_cast<std::size_t>(c.channels * c.bitsPerSample / 8);
      for (const auto& packet : packets) {
        EXPECT_EQ(packet.payload.size(), static_cast<std::size_t>(c.packetFrames) * bytesPerFrame);
        timeline.place(packet.timestampUs, audioFormatIntegers(packet.payload, static_cast<int>(c.bitsPerSample)),
                       c.channels);
      }
    }

    // The flashes after the first (AAC's first packet, its priming, is not
    // sent, so the programme's first frame cannot be judged there).
    for (const std::uint64_t flash : {30u, 60u}) {
      const auto flashSample = static_cast<std::int64_t>(clock.frameAudioSample(flash, c.rate));
      const auto onset = timeline.onsetNear(flashSample);
      ASSERT_TRUE(onset.has_value()) << "no click near frame " << flash;
      EXPECT_LE(std::abs(*onset - flashSample), c.onsetSlackFrames)
          << "click of frame " << flash << " at " << *onset << ", flash at " << flashSample;
    }
  }
}

// After a pause the audio resumes at the packet that holds the resume
// sample, on the same packet grid, and never goes back.
TEST(PublishAudioFormatTest, ResumingSkipsToThePacketOfTheResumeSample) {
  const auto parsed = parseCommandLine({"--audio-codec", "pcm16", "--audio-rate", "44100"});
  ASSERT_TRUE(parsed.has_value());
  const ProgrammeClock clock(parsed->options->rate);
  auto encoder = ProgrammeAudioEncoder::create(*parsed->options, clock);
  ASSERT_TRUE(encoder.has_value());
  std::vector<std::uint64_t> times;
  const auto sink = [&](const ProgrammeAudioPacket& packet) { times.push_back(packet.timestampUs); };
  (*encoder)->encodeUpTo(0, sink);
  (*encoder)->resumeAt(44100 + 100);
  (*encoder)->encodeUpTo(44100 + 100, sink);
  (*encoder)->resumeAt(0);
  (*encoder)->encodeUpTo(44100 + 882, sink);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 1'000'000, 1'020'000}));
}

TEST(PublishAudioFormatTest, AudioOptionsRefuseWhatTheFormatCannotCarry) {
  struct Case {
    std::vector<std::string> arguments;
    const char* messageStart;
  };
  const std::vector<Case> cases{
      {{"--audio-codec", "mp3"}, "unknown audio codec: mp3"},
      {{"--audio-rate", "32000"}, "unsupported audio rate 32000"},
      {{"--audio-rate", "fast"}, "invalid --audio-rate value: fast"},
      {{"--audio-rate", "44100"}, "opus is sent at 48000 Hz only"},
      {{"--audio-codec", "aac", "--channels", "8"}, "aac carries 1 to 6 channels, not 8"},
      {{"--audio-codec", "aac", "--audio-bitrate", "1000"}, "aac cannot be sent at 1000 b/s"},
      {{"--audio-codec"}, "unknown option or missing value: --audio-codec"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_FALSE(parsed.has_value()) << c.messageStart;
    EXPECT_EQ(parsed.error().exitStatus, 2);
    EXPECT_TRUE(parsed.error().message.starts_with(c.messageStart)) << parsed.error().message;
  }
  const auto pcm = parseCommandLine({"--audio-codec", "pcm24", "--audio-rate", "44100", "--channels", "16"});
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message;
  EXPECT_EQ(pcm->options->audioCodec, PublishAudioCodec::pcm24);
  EXPECT_EQ(pcm->options->audioSampleRate, 44100);
  EXPECT_NE(helpText().find("--audio-codec"), std::string::npos);
}

}  // namespace
}  // namespace qel::publish
