/*
 * Checks the encoded audio unit: its size comes from the data it currently holds, and it can be
 * built from a captured block plus the encoder's output. Audio bytes are held through shared
 * pointers that may be null. A unit built from a block inherits its timing and shape, while
 * bitrate and the key-frame flag come from the caller.
 */
#include "core/encoded_audio.hpp"

#include <gtest/gtest.h>

#include "core/audio_encoder_statistics.hpp"

namespace qel::core {
namespace {

TEST(EncodedAudioTest, DataSizeIsAlwaysTheByteCountOfTheData) {
  const EncodedAudio empty(makeSharedBytes(std::vector<std::uint8_t>{}), std::nullopt, AudioFormat::opus,
                           platform::MediaTime(0, 48000), 0, 0.02, 48000, 2, 64000, true);
  EXPECT_EQ(empty.dataSize(), 0);

  EncodedAudio unit(makeSharedBytes(std::vector<std::uint8_t>(123, 0xAB)),
                    makeSharedBytes(std::vector<std::uint8_t>{1, 2}), AudioFormat::opus,
                    platform::MediaTime(960, 48000), 1, 0.02, 48000, 2, 64000, false);
  EXPECT_EQ(unit.dataSize(), 123);
  // Replacing the buffer must change the size at once, so a size stored at construction would be
  // stale here. A null buffer counts as zero bytes.
  unit.audioData = makeSharedBytes(std::vector<std::uint8_t>(7));
  EXPECT_EQ(unit.dataSize(), 7);
  unit.audioData = nullptr;
  EXPECT_EQ(unit.dataSize(), 0);
}

TEST(EncodedAudioTest, BuiltFromACapturedBlockTakesItsTimingAndShape) {
  // The block is consistent: 0.02 s at 48000 Hz is 960 samples, times 2 channels and 2 bytes gives
  // 3840.
  const CapturedAudio captured{makeSharedBytes(std::vector<std::uint8_t>(3840)),
                               AudioFormat::pcm,
                               platform::MediaTime(48000, 48000),
                               41,
                               0.02,
                               48000,
                               2,
                               16};
  const auto encoded = makeSharedBytes(std::vector<std::uint8_t>(200));
  const EncodedAudio unit(captured, encoded, 96000, true);

  EXPECT_EQ(unit.audioData, encoded);
  EXPECT_EQ(unit.dataSize(), 200);
  EXPECT_FALSE(unit.opusExtensionData);
  // The format is copied from the block, not derived from the encoded bytes.
  EXPECT_EQ(unit.format, AudioFormat::pcm);
  // Media times compare by the moment they denote, so 48000/48000 equals 1/1.
  EXPECT_EQ(unit.timestamp, platform::MediaTime(1, 1));
  EXPECT_EQ(unit.frameNumber, 41u);
  EXPECT_EQ(unit.duration, 0.02);
  EXPECT_EQ(unit.sampleRate, 48000);
  EXPECT_EQ(unit.channelCount, 2);
  EXPECT_EQ(unit.bitrate, 96000);
  EXPECT_TRUE(unit.isKeyFrame);
}

TEST(AudioEncoderStatisticsTest, StartsAtZero) {
  EXPECT_EQ(AudioEncoderStatistics{}, (AudioEncoderStatistics{0, 0, 0.0, 0, 0.0, 0}));
}

}  // namespace
}  // namespace qel::core
