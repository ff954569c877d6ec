#include "audio/audio_channel_router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qel::audio {
namespace {

using E = AudioRouteError;
using L = AudioProgramLayout;
constexpr float kRouterTestNaN = std::numeric_limits<float>::quiet_NaN();

AudioChannelRoute routerTestRoute(AudioRouteMode mode, L layout = L::discrete) {
  return AudioChannelRoute().withMode(mode, layout);
}

// Interleaved frames where sample (frame i, channel k) = 100·i + k + 1.
std::vector<float> routerTestRamp(int channels, int frames) {
  std::vector<float> samples(static_cast<std::size_t>(channels * frames));
  for (int i = 0; i < frames; ++i) {
    for (int k = 0; k < channels; ++k) samples[static_cast<std::size_t>(i * channels + k)] = 100.0f * i + k + 1;
  }
  return samples;
}

std::vector<std::uint8_t> routerTestBytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<float> routerTestFloats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST(AudioChannelRouterTest, ChecksComeInOrder) {
  struct Case {
    const char* name;
    std::size_t inputSamples;
    int c;
    std::optional<int> p;
    AudioChannelRoute route;
    std::size_t outputCapacity;
    int n;
    E expected;
  };
  const auto pass = routerTestRoute(AudioRouteMode::passthrough());
  const auto pair14 = routerTestRoute(AudioRouteMode::stereoPair(14));
  const auto pair15 = routerTestRoute(AudioRouteMode::stereoPair(15));
  const auto down51 = routerTestRoute(AudioRouteMode::downmixLoRo(), L::surround51);
  const auto down71 = routerTestRoute(AudioRouteMode::downmixLoRo(), L::surround71);
  const auto downDiscrete = routerTestRoute(AudioRouteMode::downmixLoRo(), L::discrete);
  const std::vector<Case> cases{
      {"c = 0 before an empty input", 0, 0, std::nullopt, pass, 0, 0, E::invalidChannelCount},
      {"c = 17", 17, 17, std::nullopt, pass, 17, 17, E::invalidChannelCount},
      {"p = 0 before a bad length", 3, 2, 0, pass, 16, 2, E::invalidChannelCount},
      {"p > c", 4, 2, 3, pass, 16, 2, E::invalidChannelCount},
      {"n = 17", 4, 2, std::nullopt, pass, 64, 17, E::invalidChannelCount},
      {"empty input", 0, 2, std::nullopt, pass, 16, 2, E::bufferLengthMismatch},
      {"fewer samples than channels", 1, 2, std::nullopt, pass, 16, 2, E::bufferLengthMismatch},
      {"partial frame before the mode", 5, 2, std::nullopt, pair15, 16, 1, E::bufferLengthMismatch},
      {"pair with n = 1 before the index", 16, 16, std::nullopt, pair15, 16, 1, E::outputChannelMismatch},
      {"pair at 15", 16, 16, std::nullopt, pair15, 16, 2, E::invalidPairIndex},
      {"pair beyond c", 8, 8, std::nullopt, routerTestRoute(AudioRouteMode::stereoPair(8)), 16, 2, E::invalidPairIndex},
      {"negative pair", 8, 8, std::nullopt, routerTestRoute(AudioRouteMode::stereoPair(-2)), 16, 2,
       E::invalidPairIndex},
      {"downmix with n = 6", 6, 6, std::nullopt, down51, 16, 6, E::outputChannelMismatch},
      {"5.1 on p = 8", 8, 8, std::nullopt, down51, 16, 2, E::layoutMismatch},
      {"7.1 on p = 6", 8, 8, 6, down71, 16, 2, E::layoutMismatch},
      {"discrete downmix", 6, 6, std::nullopt, downDiscrete, 16, 2, E::layoutMismatch},
      {"passthrough n != p", 8, 8, 6, pass, 16, 8, E::outputChannelMismatch},
      {"short output after the mode", 32, 16, std::nullopt, pair14, 3, 2, E::outputTooShort},
      {"short passthrough output", 16, 8, 6, pass, 11, 6, E::outputTooShort},
  };
  for (const auto& tc : cases) {
    std::vector<float> input(tc.inputSamples, 0.25f);
    std::vector<float> output(tc.outputCapacity, -7.0f);
    const auto result = AudioChannelRouter::route(input, tc.c, tc.route, output, tc.n, tc.p);
    ASSERT_FALSE(result.has_value()) << tc.name;
    EXPECT_EQ(result.error(), tc.expected) << tc.name;
    for (float sample : output) ASSERT_EQ(sample, -7.0f) << tc.name << ": written before a check failed";
  }
}

TEST(AudioChannelRouterTest, PassthroughCopiesOnlyTheProgramme) {
  const auto input = routerTestRamp(8, 3);
  auto route = routerTestRoute(AudioRouteMode::passthrough());
  route.gains[1] = 0.5f;
  std::vector<float> output(18, -1.0f);
  auto input2 = input;
  input2[2] = kRouterTestNaN;  // frame 0, channel 2
  const auto frames = AudioChannelRouter::route(input2, 8, route, output, 6, 6);
  ASSERT_EQ(frames, 3u);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 6; ++j) {
      float expected = input[static_cast<std::size_t>(i * 8 + j)] * (j == 1 ? 0.5f : 1.0f);
      if (i == 0 && j == 2) expected = 0.0f;
      EXPECT_EQ(output[static_cast<std::size_t>(i * 6 + j)], expected) << i << "," << j;
    }
  }
}

TEST(AudioChannelRouterTest, StereoPairs) {
  const auto input = routerTestRamp(16, 2);
  std::vector<float> output(4);
  ASSERT_EQ(AudioChannelRouter::route(input, 16, routerTestRoute(AudioRouteMode::stereoPair(14)), output, 2), 2u);
  EXPECT_EQ(output, (std::vector<float>{15, 16, 115, 116}));

  // A NaN gain silences its channel.
  auto nanGain = routerTestRoute(AudioRouteMode::stereoPair(0));
  nanGain.gains[0] = kRouterTestNaN;
  ASSERT_EQ(AudioChannelRouter::route(input, 16, nanGain, output, 2), 2u);
  EXPECT_EQ(output, (std::vector<float>{0, 2, 0, 102}));
}

TEST(AudioChannelRouterTest, SingleSoloedAuxiliaryChannelPlaysInBothSpeakers) {
  const auto input = routerTestRamp(16, 1);
  struct Case {
    std::uint16_t soloed;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {1u << 9, {10, 10}},                // channel 9 alone: both speakers
      {1u << 8, {9, 9}},                  // channel 8 alone
      {(1u << 9) | (1u << 10), {0, 10}},  // two auxiliary solos: channel 8 unsoloed (0), 9 right
      {(1u << 9) | (1u << 2), {10, 10}},  // a programme solo does not count
  };
  for (const auto& tc : cases) {
    auto route = routerTestRoute(AudioRouteMode::stereoPair(8));
    route.soloed = tc.soloed;
    route.gains[9] = 1.0f;
    std::vector<float> output(2, -1.0f);
    ASSERT_EQ(AudioChannelRouter::route(input, 16, route, output, 2, 8), 1u);
    EXPECT_EQ(output, tc.expected) << tc.soloed;
  }
  // The gain of the soloed channel applies on both sides.
  auto route = routerTestRoute(AudioRouteMode::stereoPair(8));
  route.soloed = 1u << 9;
  route.gains[9] = 0.5f;
  std::vector<float> output(2);
  ASSERT_EQ(AudioChannelRouter::route(input, 16, route, output, 2, 8), 1u);
  EXPECT_EQ(output, (std::vector<float>{5, 5}));
}

TEST(AudioChannelRouterTest, LoRoDownmix) {
  std::vector<float> output(2);
  const std::vector<float> frame51{1, 0, 1, 1, 0, 1};
  ASSERT_EQ(
      AudioChannelRouter::route(frame51, 6, routerTestRoute(AudioRouteMode::downmixLoRo(), L::surround51), output, 2),
      1u);
  EXPECT_EQ(output[0], 1.70710677f);
  EXPECT_EQ(output[1], 1.41421354f);

  const std::vector<float> frame71{1, 0, 1, 1, 0, 1, 0.5f, kRouterTestNaN, 9, 9};
  auto route71 = routerTestRoute(AudioRouteMode::downmixLoRo(), L::surround71);
  route71.gains[0] = 2.0f;
  ASSERT_EQ(AudioChannelRouter::route(frame71, 10, route71, output, 2, 8), 1u);
  const float h = 0.70710677f;
  EXPECT_EQ(output[0], 2.0f + h * 1.0f + h * 0.5f);
  EXPECT_EQ(output[1], h + h);  // NaN back-right reads as 0; channels 8, 9 are not programme
}

TEST(AudioChannelRouterTest, OverlapIsRefusedButTouchingIsAccepted) {
  std::vector<float> memory(8 + 8, 0.0f);
  for (int i = 0; i < 8; ++i) memory[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  const std::span<const float> input(memory.data(), 8);
  const auto route = routerTestRoute(AudioRouteMode::passthrough());
  // Output starting where the input ends.
  const std::span<float> touching(memory.data() + 8, 8);
  ASSERT_EQ(
      AudioChannelRouter::route(input, 2, route.withMode(AudioRouteMode::stereoPair(0), L::discrete), touching, 2), 4u);
  // One sample of overlap, before and after the input.
  const std::span<float> overlapEnd(memory.data() + 7, 8);
  auto result = AudioChannelRouter::route(input, 2, route, overlapEnd, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), E::overlappingBuffers);
  std::vector<float> memory2(20, 1.0f);
  const std::span<const float> input2(memory2.data() + 8, 8);
  result = AudioChannelRouter::route(input2, 2, route, std::span<float>(memory2.data() + 1, 8), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), E::overlappingBuffers);
  ASSERT_EQ(AudioChannelRouter::route(input2, 2, route, std::span<float>(memory2.data(), 8), 2), 4u);
}

TEST(AudioChannelRouterTest, BlockFormAppliesVolumeAndMutes) {
  const auto samples = routerTestRamp(2, 9);  // 18 floats: two full steps of eight and two more
  const auto block = routerTestBytes(samples);
  const auto route = routerTestRoute(AudioRouteMode::passthrough());
  struct Case {
    const char* name;
    float volume;
    bool muted;
    bool mutedForReview;
    float factor;
  };
  const std::vector<Case> cases{
      {"half", 0.5f, false, false, 0.5f},
      {"above unity plays at unity", 2.0f, false, false, 1.0f},
      {"NaN volume", kRouterTestNaN, false, false, 0.0f},
      {"zero volume", 0.0f, false, false, 0.0f},
      {"negative volume", -1.0f, false, false, 0.0f},
      {"muted", 1.0f, true, false, 0.0f},
      {"muted for review", 1.0f, false, true, 0.0f},
  };
  for (const auto& tc : cases) {
    const auto out = AudioChannelRouter::route(block, 2, std::nullopt, route, tc.volume, tc.muted, tc.mutedForReview);
    ASSERT_TRUE(out) << tc.name;
    ASSERT_EQ(out->size(), block.size()) << tc.name;
    const auto routed = routerTestFloats(*out);
    for (std::size_t i = 0; i < routed.size(); ++i) EXPECT_EQ(routed[i], samples[i] * tc.factor) << tc.name << i;
  }
}

TEST(AudioChannelRouterTest, BlockFormShapesAndErrors) {
  const auto route = routerTestRoute(AudioRouteMode::passthrough());
  const std::vector<std::uint8_t> tenBytes(10, 0);
  EXPECT_EQ(AudioChannelRouter::route(tenBytes, 2, std::nullopt, route, 1, false, false).error(),
            E::bufferLengthMismatch);
  EXPECT_EQ(AudioChannelRouter::route({}, 2, std::nullopt, route, 1, false, false).error(), E::bufferLengthMismatch);
  const auto threeFloats = routerTestBytes({1, 2, 3});
  EXPECT_EQ(AudioChannelRouter::route(threeFloats, 2, std::nullopt, route, 1, false, false).error(),
            E::bufferLengthMismatch);
  EXPECT_EQ(AudioChannelRouter::route(threeFloats, 0, std::nullopt, route, 1, false, false).error(),
            E::bufferLengthMismatch);
  EXPECT_EQ(AudioChannelRouter::route(threeFloats, 1, 17, route, 1, false, false).error(), E::invalidChannelCount);
  // Errors of the pointer form pass through.
  const auto sixFloats = routerTestBytes({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(AudioChannelRouter::route(sixFloats, 2, std::nullopt,
                                      route.withMode(AudioRouteMode::downmixLoRo(), L::surround51), 1, false, false)
                .error(),
            E::layoutMismatch);

  // A downmix shrinks the block; an unaligned block reads the same.
  const std::vector<float> frame51{1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1};
  std::vector<std::uint8_t> unaligned(frame51.size() * sizeof(float) + 1);
  std::memcpy(unaligned.data() + 1, frame51.data(), frame51.size() * sizeof(float));
  const auto down =
      AudioChannelRouter::route(std::span<const std::uint8_t>(unaligned).subspan(1), 6, std::nullopt,
                                route.withMode(AudioRouteMode::downmixLoRo(), L::surround51), 1, false, false);
  ASSERT_TRUE(down);
  EXPECT_EQ(routerTestFloats(*down), (std::vector<float>{1.70710677f, 1.41421354f, 1.70710677f, 1.41421354f}));
}

TEST(AudioChannelRouterTest, Helpers) {
  EXPECT_EQ(AudioChannelRouter::sampleCount(10, 16), 160u);
  EXPECT_EQ(AudioChannelRouter::sampleCount(0, 2).error(), E::invalidChannelCount);
  EXPECT_EQ(AudioChannelRouter::sampleCount(5, 17).error(), E::invalidChannelCount);
  EXPECT_EQ(AudioChannelRouter::sampleCount(std::numeric_limits<long long>::max(), 16).error(),
            E::channelCountOverflow);

  const auto interleaved = routerTestRamp(3, 4);
  std::vector<float> a(4, 0), b(4, 0), c(4, 0), shortOne(3, 0);
  const std::vector<std::span<float>> three{a, b, c};
  AudioChannelRouter::deinterleave(interleaved, 3, 4, three);
  EXPECT_EQ(a, (std::vector<float>{1, 101, 201, 301}));
  EXPECT_EQ(c, (std::vector<float>{3, 103, 203, 303}));
  // Too short a source, too few or too short destinations: nothing happens.
  std::vector<float> untouched(4, -1);
  const std::vector<std::span<float>> withShort{untouched, b, shortOne};
  AudioChannelRouter::deinterleave(interleaved, 3, 4, withShort);
  AudioChannelRouter::deinterleave(std::span(interleaved).first(11), 3, 4, withShort);
  const std::vector<std::span<float>> two{untouched, b};
  AudioChannelRouter::deinterleave(interleaved, 3, 4, two);
  EXPECT_EQ(untouched, (std::vector<float>(4, -1)));

  auto bytes = routerTestBytes(routerTestRamp(1, 11));
  bytes.push_back(0xAB);  // a trailing partial float stays as it is
  AudioChannelRouter::applyGain(2.0f, bytes);
  const auto scaled = routerTestFloats(bytes);
  for (std::size_t i = 0; i < scaled.size(); ++i) EXPECT_EQ(scaled[i], 2.0f * (100.0f * i + 1)) << i;
  EXPECT_EQ(bytes.back(), 0xAB);
}

}  // namespace
}  // namespace qel::audio
