// Applies a speaker route to a block of interleaved 32-bit float PCM:
// passthrough of the programme channels, one stereo pair, or a Lo/Ro downmix
// of 5.1 or 7.1, each input channel scaled by its effective gain.
//
// Pure functions, no state: callable from any thread. Every check runs before
// the first write, so a refused block leaves the output untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_channel_route.hpp"

namespace qel::audio {

struct AudioChannelRouter {
  AudioChannelRouter() = delete;

  // Routes `input` (channelCount channels, interleaved) into the first
  // frames × outputChannelCount samples of `output`; returns the frame count.
  // Checks, first failure wins: channel count; programme and output counts;
  // input length; the mode's output count, pair index and layout; frame
  // overflow; output capacity; byte-size overflow; overlap of input and output.
  static std::expected<std::size_t, AudioRouteError> route(std::span<const float> input, int channelCount,
                                                           const AudioChannelRoute& route, std::span<float> output,
                                                           int outputChannelCount,
                                                           std::optional<int> programmeChannelCount = std::nullopt);

  // Routes a byte block of interleaved floats into a new buffer, then applies
  // the programme volume: either mute flag, a non-finite volume or a volume at
  // or below 0 gives silence of the full length; volumes above 1 play at unity.
  static std::expected<std::vector<std::uint8_t>, AudioRouteError> route(std::span<const std::uint8_t> block,
                                                                         int channelCount,
                                                                         std::optional<int> programmeChannelCount,
                                                                         const AudioChannelRoute& route, float volume,
                                                                         bool muted, bool mutedForReview);

  // frames × channels, or invalidChannelCount (frames <= 0, channels outside
  // 1...16) or channelCountOverflow.
  static std::expected<std::size_t, AudioRouteError> sampleCount(long long frames, int channels);

  // Sample k·i + j to destination j at position i. Does nothing when a count
  // is not positive, the source is too short, or there are fewer destinations
  // than channels or a destination holds fewer than frameCount samples.
  static void deinterleave(std::span<const float> interleaved, int channelCount, int frameCount,
                           std::span<const std::span<float>> destinations);

  // Multiplies every whole float of the buffer by `gain`, in place.
  static void applyGain(float gain, std::span<std::uint8_t> buffer);
};

}  // namespace qel::audio
