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

// The loudspeaker a channel of a named layout feeds.
enum class AudioSpeaker : std::uint8_t {
  left,
  right,
  centre,
  lfe,
  leftSurround,
  rightSurround,
  centreSurround,
  rearLeftSurround,
  rearRightSurround,
};

// The speaker of channel `channel` (from 0) of `tag`, in the orders above;
// none for `discrete` and for a channel beyond the layout.
std::optional<AudioSpeaker> audioSpeaker(AudioLayoutTag tag, std::int64_t channel);

struct StereoFoldDownGains {
  float left = 0;
  float right = 0;
  friend bool operator==(const StereoFoldDownGains&, const StereoFoldDownGains&) = default;
};

// How much of a speaker's signal goes to the left and right of a stereo
// fold-down: the -3 dB downmix of ITU-R BS.775 (front channels straight
// through, centre and surrounds at 0.70710678, a centre surround at 0.5 to
// both) with the LFE left out. The speaker engine and the DeckLink output
// both fold down with these, so a programme sounds the same on either.
StereoFoldDownGains stereoFoldDownGains(AudioSpeaker speaker);

// The tag used for a channel count when none was given: 1 to 8 channels have
// one; any other count has none (and plays as discrete channels).
std::optional<AudioLayoutTag> audioChannelLayoutTag(std::int64_t channelCount);

}  // namespace qel::platform::audio
