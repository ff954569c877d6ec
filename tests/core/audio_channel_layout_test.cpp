/*
 * Fixes how channel counts, raw values and JSON numbers map to audio channel layouts. Counts are
 * clamped into range, whereas raw and JSON values outside it are refused.
 */
#include "core/audio_channel_layout.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qel::core {
namespace {

TEST(AudioChannelLayoutTest, ForChannelCountNeverGivesCustom) {
  struct Case {
    std::int64_t count;
    AudioChannelLayout layout;
  };
  // Counts below 1 become mono and counts above 16 become the 16-channel layout, out to both ends
  // of the 64-bit range. That is why 0 gives mono here, although raw value 0 means custom.
  for (const auto& c :
       {Case{std::numeric_limits<std::int64_t>::min(), AudioChannelLayout::mono}, Case{-1, AudioChannelLayout::mono},
        Case{0, AudioChannelLayout::mono}, Case{1, AudioChannelLayout::mono}, Case{2, AudioChannelLayout::stereo},
        Case{3, AudioChannelLayout::threeChannel}, Case{6, AudioChannelLayout::surround51},
        Case{8, AudioChannelLayout::surround71}, Case{15, AudioChannelLayout::surround141},
        Case{16, AudioChannelLayout::surround151}, Case{64, AudioChannelLayout::surround151},
        Case{std::numeric_limits<std::int64_t>::max(), AudioChannelLayout::surround151}}) {
    EXPECT_EQ(audioChannelLayoutForChannelCount(c.count), c.layout) << c.count;
  }
}

TEST(AudioChannelLayoutTest, ChannelCountIsTheNumberExceptCustom) {
  EXPECT_EQ(channelCount(AudioChannelLayout::custom), 0);
  // For 1 to 16 the count, the layout's channel count and its raw value are the same number.
  for (std::int64_t count = 1; count <= 16; ++count) {
    const auto layout = audioChannelLayoutForChannelCount(count);
    EXPECT_EQ(channelCount(layout), count);
    EXPECT_EQ(rawValue(layout), count);
  }
}

TEST(AudioChannelLayoutTest, FromRawAcceptsZeroToSixteen) {
  EXPECT_EQ(audioChannelLayoutFromRaw(0), AudioChannelLayout::custom);
  EXPECT_EQ(audioChannelLayoutFromRaw(16), AudioChannelLayout::surround151);
  EXPECT_EQ(audioChannelLayoutFromRaw(17), std::nullopt);
  EXPECT_EQ(audioChannelLayoutFromRaw(255), std::nullopt);
}

TEST(AudioChannelLayoutTest, ReadsFromJsonNumbersOnly) {
  EXPECT_EQ(readAudioChannelLayout(platform::Json(6)), AudioChannelLayout::surround51);
  EXPECT_EQ(readAudioChannelLayout(platform::Json(0)), AudioChannelLayout::custom);
  // The range must be checked before narrowing: in eight unsigned bits 256 would turn into 0 and
  // pass as custom.
  for (const auto& bad : {platform::Json(17), platform::Json(-1), platform::Json(256), platform::Json(2.5)}) {
    const auto read = readAudioChannelLayout(bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_EQ(read.error().kind, platform::JsonError::Kind::dataCorrupted) << bad.dump();
  }
  // A value that is no number is a type mismatch, while a number that names no layout is corrupted
  // data.
  for (const auto& bad : {platform::Json("2"), platform::Json(true), platform::Json::array()}) {
    const auto read = readAudioChannelLayout(bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_EQ(read.error().kind, platform::JsonError::Kind::typeMismatch) << bad.dump();
  }
}

}  // namespace
}  // namespace qel::core
