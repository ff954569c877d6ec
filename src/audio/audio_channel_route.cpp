#include "audio/audio_channel_route.hpp"

#include <algorithm>
#include <cmath>

namespace qel::audio {
namespace {

constexpr int kLimit = AudioChannelRoute::kChannelLimit;

bool routeChannelInMask(int channel) { return channel >= 0 && channel < kLimit; }

std::uint16_t routeMaskWith(std::uint16_t mask, bool set, int channel) {
  if (!routeChannelInMask(channel)) return mask;
  const auto bit = static_cast<std::uint16_t>(1u << channel);
  return set ? static_cast<std::uint16_t>(mask | bit) : static_cast<std::uint16_t>(mask & ~bit);
}

// Bits 0...count-1 of a 16-bit mask, count in 0...16.
std::uint16_t routeLowBits(int count) {
  if (count <= 0) return 0;
  if (count >= kLimit) return 0xFFFF;
  return static_cast<std::uint16_t>((1u << count) - 1u);
}

}  // namespace

std::string AudioRouteMode::stereoPairLabel(int startChannel) {
  // 64-bit so the two numbers never overflow, whatever the start.
  const auto first = static_cast<long long>(startChannel) + 1;
  return "Ch " + std::to_string(first) + "\u2013" + std::to_string(first + 1);
}

AudioChannelRoute::AudioChannelRoute() { gains.fill(1.0f); }

AudioChannelRoute::AudioChannelRoute(AudioRouteMode mode, AudioProgramLayout programLayout,
                                     std::optional<std::span<const float>> gainList, std::uint16_t muted,
                                     std::uint16_t soloed)
    : mode(mode), programLayout(programLayout), muted(muted), soloed(soloed) {
  gains.fill(1.0f);
  if (gainList) {
    const auto count = std::min(gainList->size(), gains.size());
    std::copy_n(gainList->begin(), count, gains.begin());
  }
}

AudioChannelRoute::AudioChannelRoute(std::span<const MonitorChannelState> states) {
  gains.fill(1.0f);
  const auto count = std::min(states.size(), gains.size());
  for (std::size_t i = 0; i < count; ++i) {
    gains[i] = states[i].gain;
    muted = routeMaskWith(muted, states[i].mute, static_cast<int>(i));
    soloed = routeMaskWith(soloed, states[i].solo, static_cast<int>(i));
  }
}

AudioChannelRoute AudioChannelRoute::withMode(AudioRouteMode newMode, AudioProgramLayout newLayout) const {
  AudioChannelRoute copy = *this;
  copy.mode = newMode;
  copy.programLayout = newLayout;
  return copy;
}

AudioChannelRoute AudioChannelRoute::settingMuted(bool isMutedNow, int channel) const {
  AudioChannelRoute copy = *this;
  copy.muted = routeMaskWith(muted, isMutedNow, channel);
  return copy;
}

AudioChannelRoute AudioChannelRoute::settingSoloed(bool isSoloedNow, int channel) const {
  AudioChannelRoute copy = *this;
  copy.soloed = routeMaskWith(soloed, isSoloedNow, channel);
  return copy;
}

AudioChannelRoute AudioChannelRoute::limitingSolo(int toChannels, int channelCount) const {
  if (!(toChannels > 0 && toChannels < channelCount && channelCount <= kLimit)) return *this;
  AudioChannelRoute copy = *this;
  copy.soloed = static_cast<std::uint16_t>(soloed & routeLowBits(toChannels));
  return copy;
}

bool AudioChannelRoute::isMuted(int channel) const { return routeChannelInMask(channel) && ((muted >> channel) & 1u); }

bool AudioChannelRoute::isSoloed(int channel) const {
  return routeChannelInMask(channel) && ((soloed >> channel) & 1u);
}

std::array<float, AudioChannelRoute::kChannelLimit> AudioChannelRoute::effectiveGainArray(int channelCount) const {
  const int count = std::clamp(channelCount, 0, kLimit);
  const bool soloActive = (soloed & routeLowBits(count)) != 0;
  std::array<float, kLimit> result{};
  for (int i = 0; i < count; ++i) {
    const bool passes = !isMuted(i) && (!soloActive || isSoloed(i));
    if (passes) result[i] = std::isfinite(gains[i]) ? gains[i] : 0.0f;
  }
  return result;
}

std::vector<float> AudioChannelRoute::effectiveGains(int channelCount) const {
  const int count = std::clamp(channelCount, 0, kLimit);
  const auto all = effectiveGainArray(count);
  return {all.begin(), all.begin() + count};
}

std::string AudioChannelRoute::modeLabel() const {
  switch (mode.kind) {
    case AudioRouteMode::Kind::stereoPair: return AudioRouteMode::stereoPairLabel(mode.startChannel);
    case AudioRouteMode::Kind::passthrough: return "Passthrough";
    case AudioRouteMode::Kind::downmixLoRo:
      switch (programLayout) {
        case AudioProgramLayout::surround51: return "5.1 Lo/Ro";
        case AudioProgramLayout::surround71: return "7.1 Lo/Ro";
        case AudioProgramLayout::discrete: break;
      }
      return "Downmix";
  }
  return "Passthrough";
}

AudioChannelRoute PlaybackAudioRoutePolicy::resolve(const AudioChannelRoute& route, int channelCount,
                                                    std::optional<int> programmeChannelCount) {
  const int c = channelCount;
  const int p = programmeChannelCount.value_or(c);
  const auto layout = route.programLayout;
  const auto fallback = route.withMode(AudioRouteMode::passthrough(), AudioProgramLayout::discrete);

  // Auxiliary pairs: a 16-channel stream carrying an 8-channel programme
  // auditions its soloed auxiliary channels as a stereo pair.
  if (p == 8 && c == 16 && (route.soloed & 0xFF00u) != 0) {
    int candidate = 8;
    while (!route.isSoloed(candidate) && !route.isSoloed(candidate + 1)) candidate += 2;
    const auto& mode = route.mode;
    if (mode.kind == AudioRouteMode::Kind::stereoPair && mode.startChannel >= 8 && mode.startChannel <= 14 &&
        mode.startChannel % 2 == 0 && (route.isSoloed(mode.startChannel) || route.isSoloed(mode.startChannel + 1))) {
      return route;
    }
    return route.withMode(AudioRouteMode::stereoPair(candidate), AudioProgramLayout::discrete);
  }

  switch (route.mode.kind) {
    case AudioRouteMode::Kind::passthrough: return route;
    case AudioRouteMode::Kind::downmixLoRo:
      if (layout == AudioProgramLayout::surround71 && p == 8) return route;
      if (layout == AudioProgramLayout::surround51 && p == 6) return route;
      return fallback;
    case AudioRouteMode::Kind::stereoPair: {
      // 64-bit: s + 1 never overflows.
      const long long s = route.mode.startChannel;
      if (s >= 0 && s % 2 == 0 && s + 1 < c) return route;
      return fallback;
    }
  }
  return fallback;
}

int PlaybackAudioRoutePolicy::outputChannelCount(const AudioChannelRoute& route, int channelCount,
                                                 std::optional<int> programmeChannelCount) {
  if (route.mode.kind == AudioRouteMode::Kind::passthrough) return programmeChannelCount.value_or(channelCount);
  return 2;
}

bool PlaybackAudioRoutePolicy::requiresOutputChange(int currentOutputChannels, const AudioChannelRoute& route,
                                                    int channelCount) {
  const auto resolved = resolve(route, channelCount);
  return outputChannelCount(resolved, channelCount) != currentOutputChannels;
}

}  // namespace qel::audio
