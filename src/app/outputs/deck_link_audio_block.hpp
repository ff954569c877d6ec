// Decoded audio held for the DeckLink output until its video anchors the
// output timeline: interleaved 32-bit float samples at 48 kHz.
//
// Thread note: a plain value, kept in the DeckLink sound's preroll under the
// DeckLink output lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::app {

// The card's audio rate, whatever the stream's.
inline constexpr std::int32_t kDeckLinkAudioRate = 48000;

struct DeckLinkAudioBlock {
  std::vector<float> samples;
  double pts = 0;  // presentation time, seconds
  std::int64_t channels = 0;
  std::optional<std::uint32_t> sourceLayout;  // the layout tag in effect
};

}  // namespace qel::app
