#include "audio/audio_channel_route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qel::audio {
namespace {

using Kind = AudioRouteMode::Kind;
constexpr float kRouteNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kRouteInf = std::numeric_limits<float>::infinity();

std::uint16_t routeBits(std::initializer_list<int> channels) {
  std::uint16_t mask = 0;
  for (int c : channels) mask = static_cast<std::uint16_t>(mask | (1u << c));
  return mask;
}

TEST(AudioChannelRouteTest, GainsListIsNormalisedToSixteen) {
  const std::vector<float> twenty(20, 0.5f);
  const std::vector<float> three{0.1f, 0.2f, 0.3f};
  const AudioChannelRoute fromTwenty(AudioRouteMode::passthrough(), AudioProgramLayout::discrete, twenty);
  const AudioChannelRoute fromThree(AudioRouteMode::passthrough(), AudioProgramLayout::discrete, three);
  const AudioChannelRoute fromNone(AudioRouteMode::passthrough(), AudioProgramLayout::discrete);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(fromTwenty.gains[i], 0.5f) << i;
    EXPECT_EQ(fromThree.gains[i], i < 3 ? three[i] : 1.0f) << i;
    EXPECT_EQ(fromNone.gains[i], 1.0f) << i;
  }
  EXPECT_EQ(fromNone, AudioChannelRoute());
  EXPECT_EQ(AudioChannelRoute().mode, AudioRouteMode::passthrough());
}

TEST(AudioChannelRouteTest, MasksIgnoreChannelsOutOfRange) {
  const AudioChannelRoute base;
  EXPECT_EQ(base.settingMuted(true, 16), base);
  EXPECT_EQ(base.settingSoloed(true, -1), base);
  EXPECT_FALSE(base.settingMuted(true, 20).isMuted(20));
  EXPECT_FALSE(base.isSoloed(-3));

  const auto edited = base.settingMuted(true, 15).settingSoloed(true, 0);
  EXPECT_TRUE(edited.isMuted(15));
  EXPECT_TRUE(edited.isSoloed(0));
  EXPECT_EQ(edited.muted, 0x8000);
  EXPECT_EQ(edited.soloed, 0x0001);
  EXPECT_EQ(edited.settingMuted(false, 15).muted, 0);
  EXPECT_EQ(edited.gains, base.gains);
}

TEST(AudioChannelRouteTest, EqualityComparesModePayloadAndEveryField) {
  EXPECT_EQ(AudioRouteMode::stereoPair(2), AudioRouteMode::stereoPair(2));
  EXPECT_NE(AudioRouteMode::stereoPair(2), AudioRouteMode::stereoPair(4));
  EXPECT_NE(AudioRouteMode::passthrough(), AudioRouteMode::downmixLoRo());
  const AudioChannelRoute base;
  auto other = base;
  other.gains[7] = 0.9f;
  EXPECT_NE(base, other);
  EXPECT_NE(base, base.withMode(AudioRouteMode::passthrough(), AudioProgramLayout::surround51));
}

TEST(AudioChannelRouteTest, EffectiveGains) {
  struct Case {
    const char* name;
    std::uint16_t muted;
    std::uint16_t soloed;
    std::vector<std::pair<int, float>> gains;  // overrides of the unity gains
    int channels;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {"unity", 0, 0, {}, 4, {1, 1, 1, 1}},
      {"mute wins over solo", routeBits({3}), routeBits({3}), {}, 4, {0, 0, 0, 0}},
      {"solo selects", 0, routeBits({1}), {{1, 0.5f}}, 4, {0, 0.5f, 0, 0}},
      {"solo above the count is inactive", routeBits({0}), routeBits({6}), {}, 4, {0, 1, 1, 1}},
      {"non-finite gains give 0", 0, 0, {{0, kRouteNaN}, {1, kRouteInf}, {2, -kRouteInf}}, 4, {0, 0, 0, 1}},
      {"gains are not clamped", 0, 0, {{0, 3.0f}, {1, -2.0f}}, 2, {3.0f, -2.0f}},
      {"sixteen channels", routeBits({15}), 0, {}, 16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
  };
  for (const auto& tc : cases) {
    AudioChannelRoute route(AudioRouteMode::passthrough(), AudioProgramLayout::discrete, std::nullopt, tc.muted,
                            tc.soloed);
    for (const auto& [channel, gain] : tc.gains) route.gains[channel] = gain;
    EXPECT_EQ(route.effectiveGains(tc.channels), tc.expected) << tc.name;
  }
}

TEST(AudioChannelRouteTest, MonitorStatesBecomeAPassthroughRoute) {
  std::vector<MonitorChannelState> states(18);
  states[1] = {.solo = true, .mute = false, .gain = 2.0f};
  states[2] = {.solo = false, .mute = true, .gain = 0.25f};
  states[17] = {.solo = true, .mute = true, .gain = 3.0f};  // beyond the limit: ignored
  const AudioChannelRoute fromStates(std::span<const MonitorChannelState>(states.data(), states.size()));
  EXPECT_EQ(fromStates.mode, AudioRouteMode::passthrough());
  EXPECT_EQ(fromStates.programLayout, AudioProgramLayout::discrete);
  EXPECT_EQ(fromStates.soloed, routeBits({1}));
  EXPECT_EQ(fromStates.muted, routeBits({2}));
  EXPECT_EQ(fromStates.gains[1], 2.0f);
  EXPECT_EQ(fromStates.gains[2], 0.25f);

  const std::vector<MonitorChannelState> two{{false, false, 0.5f}, {false, false, 0.5f}};
  const AudioChannelRoute fromTwo(std::span<const MonitorChannelState>(two.data(), two.size()));
  EXPECT_EQ(fromTwo.gains[1], 0.5f);
  EXPECT_EQ(fromTwo.gains[2], 1.0f);
}

TEST(AudioChannelRouteTest, LimitingSolo) {
  const auto route = AudioChannelRoute().settingSoloed(true, 2).settingSoloed(true, 9).settingSoloed(true, 15);
  struct Case {
    int toChannels;
    int channelCount;
    std::uint16_t expected;
  };
  const std::vector<Case> cases{
      {8, 16, routeBits({2})},                             // auxiliary solos cleared
      {0, 16, route.soloed},                               // n = 0: unchanged
      {16, 16, route.soloed},                              // n >= c: unchanged
      {20, 16, route.soloed},      {8, 17, route.soloed},  // c beyond the limit: unchanged
      {10, 12, routeBits({2, 9})},
  };
  for (const auto& tc : cases) {
    const auto limited = route.limitingSolo(tc.toChannels, tc.channelCount);
    EXPECT_EQ(limited.soloed, tc.expected) << tc.toChannels << " of " << tc.channelCount;
    EXPECT_EQ(limited.withMode(route.mode, route.programLayout).muted, route.muted);
    EXPECT_EQ(limited.gains, route.gains);
  }
}

TEST(AudioChannelRouteTest, Labels) {
  const AudioChannelRoute base;
  EXPECT_EQ(base.withMode(AudioRouteMode::stereoPair(0), AudioProgramLayout::surround51).modeLabel(), "Ch 1\u20132");
  EXPECT_EQ(AudioRouteMode::stereoPairLabel(2),
            "Ch 3\xE2\x80\x93"
            "4");
  EXPECT_EQ(AudioRouteMode::stereoPairLabel(14), "Ch 15\u201316");
  EXPECT_EQ(base.modeLabel(), "Passthrough");
  EXPECT_EQ(base.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::discrete).modeLabel(), "Downmix");
  EXPECT_EQ(base.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51).modeLabel(), "5.1 Lo/Ro");
  EXPECT_EQ(base.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround71).modeLabel(), "7.1 Lo/Ro");
}

TEST(AudioChannelRouteTest, Resolution) {
  const AudioChannelRoute base = AudioChannelRoute().settingMuted(true, 1);
  const auto withMode = [&](AudioRouteMode mode, AudioProgramLayout layout, std::uint16_t soloed = 0) {
    auto route = base.withMode(mode, layout);
    route.soloed = soloed;
    return route;
  };
  const auto pass = AudioRouteMode::passthrough();
  const auto down = AudioRouteMode::downmixLoRo();
  using L = AudioProgramLayout;
  struct Case {
    const char* name;
    AudioChannelRoute route;
    int c;
    std::optional<int> p;
    AudioRouteMode expectedMode;
    AudioProgramLayout expectedLayout;
  };
  const std::vector<Case> cases{
      {"passthrough keeps its layout", withMode(pass, L::surround71), 8, std::nullopt, pass, L::surround71},
      {"5.1 downmix on an 8-channel programme", withMode(down, L::surround51), 8, 8, pass, L::discrete},
      {"5.1 downmix on a 6-channel programme", withMode(down, L::surround51), 8, 6, down, L::surround51},
      {"7.1 downmix on 8", withMode(down, L::surround71), 16, 8, down, L::surround71},
      {"7.1 downmix on 6", withMode(down, L::surround71), 6, std::nullopt, pass, L::discrete},
      {"discrete downmix", withMode(down, L::discrete), 6, 6, pass, L::discrete},
      {"pair 6 of 8", withMode(AudioRouteMode::stereoPair(6), L::surround71), 8, std::nullopt,
       AudioRouteMode::stereoPair(6), L::surround71},
      {"pair 6 of 7", withMode(AudioRouteMode::stereoPair(6), L::discrete), 7, std::nullopt, pass, L::discrete},
      {"odd pair", withMode(AudioRouteMode::stereoPair(3), L::discrete), 8, std::nullopt, pass, L::discrete},
      {"negative pair", withMode(AudioRouteMode::stereoPair(-2), L::discrete), 8, std::nullopt, pass, L::discrete},
      {"auxiliary solo picks its pair", withMode(pass, L::surround71, routeBits({13})), 16, 8,
       AudioRouteMode::stereoPair(12), L::discrete},
      {"first soloed auxiliary pair wins", withMode(down, L::surround71, routeBits({15, 10})), 16, 8,
       AudioRouteMode::stereoPair(10), L::discrete},
      {"current auxiliary pair kept", withMode(AudioRouteMode::stereoPair(12), L::surround51, routeBits({12, 9})), 16,
       8, AudioRouteMode::stereoPair(12), L::surround51},
      {"current pair without a solo moves", withMode(AudioRouteMode::stereoPair(14), L::discrete, routeBits({9})), 16,
       8, AudioRouteMode::stereoPair(8), L::discrete},
      {"no auxiliary rule on 6 of 16", withMode(pass, L::discrete, routeBits({13})), 16, 6, pass, L::discrete},
      {"no auxiliary rule for programme solos", withMode(AudioRouteMode::stereoPair(3), L::discrete, routeBits({3})),
       16, 8, pass, L::discrete},
  };
  for (const auto& tc : cases) {
    const auto resolved = PlaybackAudioRoutePolicy::resolve(tc.route, tc.c, tc.p);
    EXPECT_EQ(resolved.mode, tc.expectedMode) << tc.name;
    EXPECT_EQ(resolved.programLayout, tc.expectedLayout) << tc.name;
    EXPECT_EQ(resolved.gains, tc.route.gains) << tc.name;
    EXPECT_EQ(resolved.muted, tc.route.muted) << tc.name;
    EXPECT_EQ(resolved.soloed, tc.route.soloed) << tc.name;
  }
}

TEST(AudioChannelRouteTest, OutputChannelCountAndOutputChange) {
  const AudioChannelRoute pass;
  const auto pair = pass.withMode(AudioRouteMode::stereoPair(0), AudioProgramLayout::discrete);
  const auto down = pass.withMode(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround51);
  EXPECT_EQ(PlaybackAudioRoutePolicy::outputChannelCount(pass, 16, 8), 8);
  EXPECT_EQ(PlaybackAudioRoutePolicy::outputChannelCount(pass, 6), 6);
  EXPECT_EQ(PlaybackAudioRoutePolicy::outputChannelCount(pair, 16, 8), 2);
  EXPECT_EQ(PlaybackAudioRoutePolicy::outputChannelCount(down, 6), 2);

  EXPECT_FALSE(PlaybackAudioRoutePolicy::requiresOutputChange(6, pass, 6));
  EXPECT_TRUE(PlaybackAudioRoutePolicy::requiresOutputChange(2, pass, 6));
  EXPECT_FALSE(PlaybackAudioRoutePolicy::requiresOutputChange(2, down, 6));
  // A 5.1 downmix of an 8-channel stream falls back to passthrough: 8 outputs.
  EXPECT_TRUE(PlaybackAudioRoutePolicy::requiresOutputChange(2, down, 8));
  EXPECT_FALSE(PlaybackAudioRoutePolicy::requiresOutputChange(8, down, 8));
}

}  // namespace
}  // namespace qel::audio
