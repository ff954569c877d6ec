// A processor-side luma waveform: a picture, read through a sampling
// callback, reduced to a fixed grid of counts (256 columns by 1024 levels),
// and the counts turned into a brightness image of any height scaled to a
// scope axis, with logarithmic intensity so sparse traces stay visible.
//
// The live scopes run on the GPU; their engine fills a grid of exactly this
// shape for a registered waveform handler (ScopeWaveformSnapshot), which is
// why the layout is fixed here.
//
// A count grid is column-major: the count of level l in column c sits at
// c × 1024 + l. Levels are code values, 0 to 255 below 10 bits (the upper
// 768 levels of each column stay 0) and 0 to 1023 otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "color/scopes/scope_axis.hpp"

namespace qel::color {

namespace ScopeLumaHistogram {

inline constexpr int columns = 256;
inline constexpr int levels = 1024;
inline constexpr std::size_t gridSize = std::size_t{columns} * levels;  // 262144 counts

// The level of a sample value (nominally 0 to 1). Below 10 bits: × 255,
// rounded, clamped to 0...255. Otherwise × 65535, rounded, then / 64, within
// 0...1023: the 16-bit step keeps 10-bit codes scaled to 0...1 exact. A NaN
// value (which no caller produces) gives level 0.
int level(float value, int depth);

// Counts every stepX-th sample of every stepY-th row (steps below 1 count as
// 1), calling `sample(x, y)` exactly once per visited point, rows in order
// and each row left to right. The picture's x maps to column x × 256 /
// width. A width or height below 1 gives the zero grid. The grid is the one
// allocation; a cell that would pass 2^32 - 1 stays there.
template <class Sample>
requires std::is_invocable_r_v<float, Sample&, int, int> std::vector<std::uint32_t> counts(int width, int height,
                                                                                           int depth, int stepX,
                                                                                           int stepY, Sample&& sample) {
  std::vector<std::uint32_t> grid(gridSize, 0);
  if (width < 1 || height < 1) return grid;
  const std::int64_t dx = std::max(stepX, 1);
  const std::int64_t dy = std::max(stepY, 1);
  for (std::int64_t y = 0; y < height; y += dy) {
    for (std::int64_t x = 0; x < width; x += dx) {
      const float value = sample(static_cast<int>(x), static_cast<int>(y));
      const std::int64_t column = std::min<std::int64_t>(x * columns / width, columns - 1);
      std::uint32_t& cell = grid[static_cast<std::size_t>(column * levels + level(value, depth))];
      if (cell != std::numeric_limits<std::uint32_t>::max()) ++cell;
    }
  }
  return grid;
}

// 0 for no count; otherwise floor + (1 - floor) × min(ln(1 + count) /
// ln(1 + max(peak, 8)), 1). The peak is raised to 8 so that a picture of
// very few samples does not light every occupied cell at full brightness.
double intensity(std::uint32_t count, std::uint32_t peak, double floor);

// A 256 × height image, column-major (row r of column c at c × height + r,
// row 0 at the axis minimum), of intensities with floor 0.22: every level
// up to the axis maximum is placed at its fraction of the axis. Empty for a
// height below 1 or a grid shorter than gridSize. Allocates the image only.
std::vector<float> image(std::span<const std::uint32_t> counts, const ScopeAxis& axis, int height);

}  // namespace ScopeLumaHistogram

// What the scope engine hands a registered waveform handler.
struct ScopeWaveformSnapshot {
  std::vector<std::uint32_t> counts;  // a count grid, or empty when nothing was measured
  bool traceAvailable = false;
  friend bool operator==(const ScopeWaveformSnapshot&, const ScopeWaveformSnapshot&) = default;
};

}  // namespace qel::color
