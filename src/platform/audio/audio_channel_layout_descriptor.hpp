// Which speaker each channel of an output format feeds: a tag for the common
// layouts of one to eight channels, or "discrete" (channels in order, no
// speaker meaning). The engine downmixes by it when the device has fewer
// channels than the format.
//
// Not to be confused with core::AudioChannelLayout, which names a stream's
// programme layout on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::platform::audio {

// Channel orders (L left, R right, C centre, LFE, Ls/Rs surround, Cs centre
// surround, Rls/Rrs rear surround):
enum class AudioLayoutTag : std::uint8_t {
  mono,      // C
  stereo,    // L R
  mpeg30A,   // L R C
  itu22,     // L R Ls Rs
  mpeg50A,   // L R C Ls Rs
  mpeg51A,   // L R C LFE Ls Rs
  mpeg61A,   // L R C LFE Ls Rs Cs
  mpeg71C,   // L R C LFE Ls Rs Rls Rrs
  discrete,  // any count, in order
};

std::string_view toString(AudioLayoutTag tag);

struct AudioChannelLayoutDescriptor {
  AudioLayoutTag tag = AudioLayoutTag::discrete;
  std::int64_t channelCount = 0;

  // The layout a named tag stands for; none for `discrete`, whose channel
  // count the tag alone does not give.
  static std::optional<AudioChannelLayoutDescriptor> fromTag(AudioLayoutTag tag);
  // Channels in order without speaker meaning; none for a count below 1.
  static std::optional<AudioChannelLayoutDescriptor> discreteInOrder(std::int64_t channelCount);

  friend bool operator==(const AudioChannelLayoutDescriptor&, const AudioChannelLayoutDescriptor&) = default;
};

// The tag used for a channel count when none was given: 1 to 8 channels have
// one; any other count has none (and plays as discrete channels).
std::optional<AudioLayoutTag> audioChannelLayoutTag(std::int64_t channelCount);

}  // namespace qel::platform::audio
