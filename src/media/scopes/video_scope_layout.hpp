// How densely one frame is sampled, and how the samples fold into waveform
// and parade columns. Sampling works on the chroma grid, so every sample has
// a chroma pair of its own and a luma texel beside it.
#pragma once

#include <cstdint>

namespace qel::media {

struct ScopeIntPair {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ScopeIntPair&, const ScopeIntPair&) = default;
};

struct VideoScopeLayout {
  ScopeIntPair luma;                  // luma texture size in pixels
  ScopeIntPair chroma;                // chroma texture size in pixels
  ScopeIntPair lumaPerChroma;         // 1 or 2 on each axis
  ScopeIntPair step;                  // distance between sampled chroma pixels
  ScopeIntPair sampled;               // sample positions on each axis
  std::int64_t waveColumns = 1;       // at most 512
  std::int64_t samplesPerColumn = 1;  // sample columns per waveform column
  std::int64_t paradeColumns = 1;     // per channel, at most 256
  std::int64_t columnsPerParade = 1;  // waveform columns per parade column

  // Integer arithmetic, divisions truncating: a target grid of 480 × 270
  // (960 × 540 at high detail) sets the chroma step; sizes below 1 count as 1.
  static VideoScopeLayout make(bool highDetail, ScopeIntPair luma, ScopeIntPair chroma);

  friend bool operator==(const VideoScopeLayout&, const VideoScopeLayout&) = default;
};

}  // namespace qel::media
