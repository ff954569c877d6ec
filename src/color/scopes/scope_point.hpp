// The plane geometry the scopes work in: chromaticities, plot positions and
// plot sizes. y grows downwards in plot positions and upwards in
// chromaticities; the functions that produce a point say which.
#pragma once

#include <array>

namespace qel::color {

struct ScopePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScopePoint&, const ScopePoint&) = default;
};

struct ScopeSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const ScopeSize&, const ScopeSize&) = default;
};

// Red, green and blue chromaticities, in that order. A fixed array rather
// than a list: every primaries set and guide triangle has exactly three
// corners, and the matrix and triangle mathematics rely on it.
using ScopeTriangle = std::array<ScopePoint, 3>;

// Three rows of three.
using ScopeMatrix3 = std::array<std::array<double, 3>, 3>;

}  // namespace qel::color
