/*
 * Checks the AAC AudioSpecificConfig in both directions and the mapping between player channels
 * and AAC speakers. makeAudioSpecificConfig and decoderAudioSpecificConfig write the bytes and
 * readAudioSpecificConfig takes them apart; the two writers differ for eight channels. The last
 * test multiplies encode routes by decode routes to see what each channel becomes after a round
 * trip.
 */
#include "codecs/audio_specific_config.hpp"

#include <gtest/gtest.h>

#include "codecs/aac_channel_map.hpp"

namespace qel::codecs {
namespace {

TEST(AudioSpecificConfig, TwoByteConfigurations) {
  struct Case {
    std::int64_t rate, channels;
    std::array<std::uint8_t, 2> bytes;
  };
  // The 16 bits are object type (5), rate index (4), channel configuration (4) and three zeros.
  // 0x11 0x90 is 00010 0011 0010 000: type 2, index 3 for 48 kHz, configuration 2.
  const Case cases[] = {
      {48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}, {96000, 6, {0x10, 0x30}},
      {7350, 1, {0x16, 0x08}},  {50000, 2, {0x11, 0x90}},  // off the table: announced as 48 kHz
      {48000, 8, {0x11, 0xB0}},                            // more than six: configuration 6
  };
  for (const auto& c : cases) EXPECT_EQ(makeAudioSpecificConfig(c.rate, c.channels), c.bytes) << c.rate;
}

TEST(AudioSpecificConfig, Reading) {
  using Fields = AudioSpecificConfigFields;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<Fields> fields;
  };
  // Fields holds rate, configuration and channel count. Configuration 7 means eight channels,
  // while 0 and 8 are read successfully but give no count. Input that ends before the
  // configuration is complete gives no result at all.
  const Case cases[] = {
      {{0x11, 0x90}, Fields{48000, 2, 2}},
      {{0x12, 0x08}, Fields{44100, 1, 1}},
      {{0x11, 0xB8}, Fields{48000, 7, 8}},
      {{0x11, 0x80}, Fields{48000, 0, std::nullopt}},
      {{0x11, 0xC0}, Fields{48000, 8, std::nullopt}},
      // Index 15, then 50000 Hz in 24 bits, configuration 2.
      {{0x17, 0x80, 0x61, 0xA8, 0x10}, Fields{50000, 2, 2}},
      // Object type 31 escapes six more bits.
      {{0xF8, 0x06, 0x00}, Fields{48000, 0, std::nullopt}},
      {{0x11}, std::nullopt},
      {{}, std::nullopt},
      {{0x16, 0x90}, std::nullopt},  // index 13
      {{0x17, 0x10}, std::nullopt},  // index 14
      {{0x17, 0x80, 0x61}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAudioSpecificConfig(c.bytes), c.fields) << testing::PrintToString(c.bytes);
  }
}

TEST(AudioSpecificConfig, DecoderConfigurationForEveryAcceptedShape) {
  EXPECT_EQ(decoderAudioSpecificConfig(48000, 2), (std::vector<std::uint8_t>{0x11, 0x90}));
  // Unlike makeAudioSpecificConfig, which gives configuration 6 here, this one keeps all eight
  // channels as configuration 7.
  EXPECT_EQ(decoderAudioSpecificConfig(48000, 8), (std::vector<std::uint8_t>{0x11, 0xB8}));
  EXPECT_EQ(decoderAudioSpecificConfig(50000, 2), (std::vector<std::uint8_t>{0x11, 0x90}));  // nearest: 48 kHz
  EXPECT_EQ(decoderAudioSpecificConfig(7500, 1), (std::vector<std::uint8_t>{0x16, 0x08}));   // nearest: 7350 Hz
  // No configuration stands for seven channels, and nine is beyond the range, so the result is
  // empty.
  EXPECT_TRUE(decoderAudioSpecificConfig(48000, 7).empty());
  EXPECT_TRUE(decoderAudioSpecificConfig(48000, 9).empty());
  for (const auto& [rate, channels] : {std::pair{50000, 8}, std::pair{22050, 5}}) {
    const auto read = readAudioSpecificConfig(decoderAudioSpecificConfig(rate, channels));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sampleRate, nearestAacTableRate(rate));
    EXPECT_EQ(read->channelCount, channels);
  }
}

// Decoding what was encoded gives every player channel back at full
// strength where AAC has the speaker; a back channel of quad or 7.1 that
// shares one AAC speaker comes back as half its power over the pair.
TEST(AacChannelMap, EncodeThenDecodeKeepsEachChannel) {
  // Seven is left out because it has no configuration; the checks after the loop cover it.
  for (const std::int64_t channels : {1, 2, 3, 4, 5, 6, 8}) {
    const auto configuration = aacChannelConfigurationFor(channels);
    ASSERT_TRUE(configuration.has_value());
    const auto speakers = aacSpeakers(*configuration);
    EXPECT_EQ(speakers.size(), static_cast<std::size_t>(channels));
    for (int in = 0; in < channels; ++in) {
      double power = 0;
      for (int out = 0; out < channels; ++out) {
        double gain = 0;
        for (const auto& e : aacEncodeRoutes(channels)) {
          for (const auto& d : aacDecodeRoutes(channels)) {
            // Gain from player channel in to player channel out, summed over the AAC speakers that
            // both routes use.
            if (e.systemChannel == in && d.systemChannel == out && e.speaker == d.speaker) gain += e.gain * d.gain;
          }
        }
        // Layouts without folding must give the identity matrix, with no leakage between channels.
        if (channels != 4 && channels != 8) EXPECT_FLOAT_EQ(static_cast<float>(gain), in == out ? 1.0f : 0.0f);
        power += gain * gain;
      }
      // The folded channels are 2 and 3 of quad and 4 to 7 of 7.1. A gain of 0.5 to each of two
      // outputs, for example, gives 0.25 + 0.25 = 0.5.
      const bool folded = (channels == 4 && in >= 2) || (channels == 8 && in >= 4);
      EXPECT_NEAR(power, folded ? 0.5 : 1.0, 1e-5) << channels << "ch input " << in;
    }
  }
  EXPECT_FALSE(aacChannelConfigurationFor(7).has_value());
  EXPECT_TRUE(aacDecodeRoutes(7).empty());
}

}  // namespace
}  // namespace qel::codecs
