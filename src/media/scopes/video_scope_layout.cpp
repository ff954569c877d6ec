/*
 * Works out how densely the planes are sampled and how many columns the scopes get. The chroma
 * size and the detail level give a step per axis, the step gives the sample grid, and its width
 * gives at most 512 waveform and 256 parade columns.
 */
#include "media/scopes/video_scope_layout.hpp"

#include <algorithm>

namespace qel::media {

namespace {

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The minus 1 admits odd sizes whose chroma was rounded up: 1919 over 960 still counts as 2.
std::int64_t lumaPerChromaOn(std::int64_t luma, std::int64_t chroma) { return luma >= 2 * chroma - 1 ? 2 : 1; }

}  // namespace

VideoScopeLayout VideoScopeLayout::make(bool highDetail, ScopeIntPair luma, ScopeIntPair chroma) {
  // A texture is never empty; a size below 1 would only divide by zero.
  luma = {std::max<std::int64_t>(luma.x, 1), std::max<std::int64_t>(luma.y, 1)};
  chroma = {std::max<std::int64_t>(chroma.x, 1), std::max<std::int64_t>(chroma.y, 1)};
  const ScopeIntPair target = highDetail ? ScopeIntPair{960, 540} : ScopeIntPair{480, 270};

  VideoScopeLayout layout;
  layout.luma = luma;
  layout.chroma = chroma;
  layout.step = {std::max<std::int64_t>(1, chroma.x / target.x), std::max<std::int64_t>(1, chroma.y / target.y)};
  layout.sampled = {ceilDiv(chroma.x, layout.step.x), ceilDiv(chroma.y, layout.step.y)};
  // At high detail, chroma 1920 wide gives step 2, 960 samples, 2 per column, 480 waveform columns
  // and 240 parade columns.
  layout.samplesPerColumn = std::max<std::int64_t>(1, ceilDiv(layout.sampled.x, 512));
  layout.waveColumns = std::max<std::int64_t>(1, layout.sampled.x / layout.samplesPerColumn);
  layout.columnsPerParade = ceilDiv(layout.waveColumns, 256);
  layout.paradeColumns =
      layout.columnsPerParade > layout.waveColumns ? 1 : layout.waveColumns / layout.columnsPerParade;
  layout.lumaPerChroma = {lumaPerChromaOn(luma.x, chroma.x), lumaPerChromaOn(luma.y, chroma.y)};
  return layout;
}

}  // namespace qel::media
