// The speaker route: how the received programme reaches the local speakers
// (every channel unchanged, one stereo pair, or a Lo/Ro downmix), with a gain,
// a mute bit and a solo bit per channel; and the policy that turns the route
// the user picked into one the current stream can play.
//
// Everything here is a plain value or a pure function: no shared state, safe
// from any thread. Applying a route to samples is AudioChannelRouter's job.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/monitor_channel_state.hpp"

namespace qel::audio {

// How a downmix reads the programme channels: surround51 is L, R, C, LFE, Ls,
// Rs; surround71 adds the left and right back channels as 6 and 7.
enum class AudioProgramLayout : std::uint8_t { discrete = 0, surround51 = 1, surround71 = 2 };

// Raised by the router (see AudioChannelRouter for the conditions). Callers
// report these by case; they carry no text.
enum class AudioRouteError : std::uint8_t {
  invalidChannelCount,
  bufferLengthMismatch,
  outputTooShort,
  channelCountOverflow,
  overlappingBuffers,
  invalidPairIndex,
  outputChannelMismatch,
  layoutMismatch,
};

// The route's mode. Only a stereo pair carries a payload: the zero-based
// index of the pair's first channel (left), the next channel going right.
struct AudioRouteMode {
  enum class Kind : std::uint8_t { stereoPair, passthrough, downmixLoRo };

  Kind kind = Kind::passthrough;
  int startChannel = 0;  // meaningful for stereoPair only

  static constexpr AudioRouteMode stereoPair(int start) { return {Kind::stereoPair, start}; }
  static constexpr AudioRouteMode passthrough() { return {Kind::passthrough, 0}; }
  static constexpr AudioRouteMode downmixLoRo() { return {Kind::downmixLoRo, 0}; }

  // "Ch 1–2" for the pair starting at channel 0 (an en dash between).
  static std::string stereoPairLabel(int startChannel);

  constexpr bool operator==(const AudioRouteMode& other) const {
    return kind == other.kind && (kind != Kind::stereoPair || startChannel == other.startChannel);
  }
};

struct AudioChannelRoute {
  static constexpr int kChannelLimit = 16;

  AudioRouteMode mode;
  AudioProgramLayout programLayout = AudioProgramLayout::discrete;
  // Always kChannelLimit entries; not clamped (a non-finite gain plays as 0).
  std::array<float, kChannelLimit> gains;
  std::uint16_t muted = 0;   // bit i: channel i muted
  std::uint16_t soloed = 0;  // bit i: channel i soloed

  // The default route: passthrough, discrete, unity gains, nothing muted or
  // soloed.
  AudioChannelRoute();
  // Gains: absent means unity everywhere; a longer list is cut to its first 16
  // entries, a shorter one padded with 1.0.
  AudioChannelRoute(AudioRouteMode mode, AudioProgramLayout programLayout,
                    std::optional<std::span<const float>> gains = std::nullopt, std::uint16_t muted = 0,
                    std::uint16_t soloed = 0);
  // The confidence monitor's passthrough route: channel i takes the gain,
  // mute and solo of the i-th state (the first 16 states count).
  explicit AudioChannelRoute(std::span<const MonitorChannelState> monitorChannelStates);

  AudioChannelRoute withMode(AudioRouteMode newMode, AudioProgramLayout newLayout) const;
  // A channel outside 0...15 leaves the mask unchanged.
  AudioChannelRoute settingMuted(bool isMuted, int channel) const;
  AudioChannelRoute settingSoloed(bool isSoloed, int channel) const;
  // For a stream of `channelCount` channels: when 0 < toChannels <
  // channelCount <= 16, keeps only the solo bits below toChannels.
  AudioChannelRoute limitingSolo(int toChannels, int channelCount) const;

  bool isMuted(int channel) const;
  bool isSoloed(int channel) const;

  // The gain applied to each of `channelCount` input channels (1...16; other
  // counts are taken as the nearest of 0 and 16): mute wins over solo, solo is
  // active only when a soloed bit lies below the channel count, a non-finite
  // gain gives 0.
  std::vector<float> effectiveGains(int channelCount) const;
  // The same into a fixed array, for the router's per-block path (no
  // allocation); entries from channelCount on are 0.
  std::array<float, kChannelLimit> effectiveGainArray(int channelCount) const;

  std::string modeLabel() const;

  bool operator==(const AudioChannelRoute&) const = default;
};

// Resolves the route the user picked against the stream; a namespace of pure
// functions.
struct PlaybackAudioRoutePolicy {
  PlaybackAudioRoutePolicy() = delete;

  // The route the stream can play. `programmeChannelCount` absent means the
  // programme is the whole stream. Gains and masks always carry over.
  static AudioChannelRoute resolve(const AudioChannelRoute& route, int channelCount,
                                   std::optional<int> programmeChannelCount = std::nullopt);
  // The programme count (or the channel count) for passthrough, else 2.
  static int outputChannelCount(const AudioChannelRoute& route, int channelCount,
                                std::optional<int> programmeChannelCount = std::nullopt);
  // Whether playing `route` on this stream needs an output with a different
  // channel count than `currentOutputChannels`.
  static bool requiresOutputChange(int currentOutputChannels, const AudioChannelRoute& route, int channelCount);
};

}  // namespace qel::audio
