// Channel mapping between the player's programme layouts and AAC's channel
// configurations (no program config element), for the AAC encoder and
// decoder.
//
// The player carries surround as L, R, C, LFE, Ls, Rs, then the back pair
// (Lb, Rb) for 7.1; the 3-, 5- and 6-channel layouts are L, R, C (+ Ls, Rs)
// (+ LFE between C and Ls), quad is L, R, Ls, Rs. AAC's configurations:
//
//   config  channels  speakers
//   1       1         C
//   2       2         L R
//   3       3         C L R
//   4       4         C L R Cs
//   5       5         C L R Ls Rs
//   6       6         C L R Ls Rs LFE
//   7       8         C Lc Rc L R Ls Rs LFE
//
// Configurations 1, 2, 3, 5 and 6 hold the same speakers as the player's
// layout of that many channels: a pure reorder. Quad and 7.1 have no
// channel-for-channel match, so they are mixed, −3 dB (×0.7071) wherever
// one channel feeds two or two fold into one:
//
//   quad, encode (player -> AAC 4):    L -> L, R -> R, Ls + Rs -> Cs (each −3 dB), C silent
//   quad, decode (AAC 4 -> player):    L -> L, R -> R, C -> L and R (each −3 dB), Cs -> Ls and Rs (each −3 dB)
//   7.1, encode (player -> AAC 7):     L -> L and Lc, R -> R and Rc (each −3 dB), C -> C, LFE -> LFE,
//                                      Ls + Lb -> Ls, Rs + Rb -> Rs (each −3 dB)
//   7.1, decode (AAC 7 -> player):     L + Lc -> L, R + Rc -> R (each −3 dB), C -> C, LFE -> LFE,
//                                      Ls -> Ls and Lb, Rs -> Rs and Rb (each −3 dB)
//
// A 7-channel layout has no AAC configuration without a program config
// element; the encoder codes at most six channels anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qel::codecs {

enum class AacSpeaker : std::uint8_t {
  left,
  right,
  centre,
  lfe,
  leftSurround,
  rightSurround,
  centreSurround,
  leftCentre,
  rightCentre,
};

// One term of a mix: the player's channel, the AAC speaker and the gain.
// Decoding adds gain × speaker into the channel; encoding adds gain ×
// channel into the speaker.
struct AacChannelRoute {
  int systemChannel = 0;
  AacSpeaker speaker = AacSpeaker::centre;
  float gain = 1.0f;
};

// The configuration for a player channel count: 1 to 6 the same, 8 gives
// 7; none otherwise.
std::optional<int> aacChannelConfigurationFor(std::int64_t channelCount);

// The speakers of a configuration in the order libavcodec's planes carry
// them (its native order); empty for configurations outside 1 to 7.
std::span<const AacSpeaker> aacSpeakers(int configuration);

// The mix terms for a player layout of `channelCount` channels; empty for
// counts without a configuration.
std::span<const AacChannelRoute> aacDecodeRoutes(std::int64_t channelCount);
std::span<const AacChannelRoute> aacEncodeRoutes(std::int64_t channelCount);

}  // namespace qel::codecs
