// The arithmetic of the three-slot layout that keeps a readout exactly
// centred between a leading and a trailing item: the width reserves the
// wider side item on both sides of the middle one, so the middle item sits
// at the exact centre and the sides keep at least `gap` from it whenever
// the layout gets its needed width. Any other number of items than three
// answers 0 × 0 and places nothing.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "ui/core/session/floating_control_geometry.hpp"

namespace qel::ui {

// Needed width N = 2 × gap + w1 + 2 × max(w0, w2), also when offered less
// (a chooser that takes the first alternative that fits then moves on); an
// open width or height (nullopt) takes the needed one.
FloatingSize centredReadoutSize(double gap, std::span<const FloatingSize> idealSizes,
                                std::optional<double> proposedWidth, std::optional<double> proposedHeight);

// Each item at its ideal size: the first with its leading-centre point at
// (minX, midY), the second centred, the third with its trailing-centre point
// at (maxX, midY). nullopt unless there are exactly three items.
std::optional<std::array<FloatingRect, 3>> centredReadoutPlacement(const FloatingRect& bounds,
                                                                   std::span<const FloatingSize> idealSizes);

}  // namespace qel::ui
