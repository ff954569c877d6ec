// The test signal's tone: 10 ms blocks only as time passes, each carrying
// on the phase of the one before, the same sine on every channel, and a new
// start from the first sample.
#include "capture/sine_tone_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"

namespace qel::capture {
namespace sine_tone_source_test {

using namespace std::chrono_literals;

std::vector<float> samplesOf(const core::CapturedAudioSamples& block) {
  std::vector<float> samples(block.data->size() / sizeof(float));
  std::memcpy(samples.data(), block.data->data(), samples.size() * sizeof(float));
  return samples;
}

TEST(SineToneSourceTest, HandsOutTenMillisecondBlocksOfOneUnbrokenSineAsTimePasses) {
  platform::ManualClocks clocks;
  SineToneSource tone({.frequency = 1000, .amplitude = 0.5F, .sampleRate = 48'000, .channelCount = 3}, clocks);
  EXPECT_FALSE(tone.nextSamples().has_value()) << "nothing before the start";
  ASSERT_TRUE(tone.start().has_value());

  std::vector<core::CapturedAudioSamples> blocks;
  for (int tick = 0; tick < 3; ++tick) {
    auto block = tone.nextSamples();
    ASSERT_TRUE(block.has_value()) << "block " << tick;
    EXPECT_FALSE(tone.nextSamples().has_value()) << "the next block's time has not come";
    blocks.push_back(*block);
    clocks.advance(10ms);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(blocks[b].sampleRate, 48'000);
    EXPECT_EQ(blocks[b].channelCount, 3);
    EXPECT_EQ(blocks[b].timestamp, platform::MediaTime(static_cast<std::int64_t>(b) * 480, 48'000));
    const auto samples = samplesOf(blocks[b]);
    ASSERT_EQ(samples.size(), 480U * 3);
    for (std::size_t frame = 0; frame < 480; ++frame) {
      const double position = static_cast<double>(b * 480 + frame);
      const float expected = static_cast<float>(std::sin(1000 * 2 * std::numbers::pi / 48'000 * position)) * 0.5F;
      for (std::size_t channel = 0; channel < 3; ++channel) {
        ASSERT_EQ(samples[frame * 3 + channel], expected) << "block " << b << " frame " << frame;
      }
    }
  }

  // A caller that fell behind catches up one block per call; a new start
  // begins again from the first sample.
  clocks.advance(20ms);
  EXPECT_TRUE(tone.nextSamples().has_value());
  EXPECT_TRUE(tone.nextSamples().has_value());
  ASSERT_TRUE(tone.start().has_value());
  const auto again = tone.nextSamples();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->timestamp, platform::MediaTime(0, 48'000));
  EXPECT_EQ(samplesOf(*again), samplesOf(blocks.front()));
  tone.stop();
  EXPECT_FALSE(tone.nextSamples().has_value());
}

}  // namespace sine_tone_source_test
}  // namespace qel::capture
