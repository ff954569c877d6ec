/*
 * Sizes and places three items in a row so that the middle one stays centred whatever the side
 * widths.
 */
#include "ui/core/session/centred_readout_sizing.hpp"

#include <algorithm>

namespace qel::ui {

FloatingSize centredReadoutSize(double gap, std::span<const FloatingSize> idealSizes,
                                std::optional<double> proposedWidth, std::optional<double> proposedHeight) {
  if (idealSizes.size() != 3) return {};
  const auto& s = idealSizes;
  // With gap 8 and widths 40, 100 and 60 this is 16 + 100 + 120 = 236: the middle spans 68 to 168
  // and the third starts at 176, exactly 8 away.
  const double needed = 2 * gap + s[1].width + 2 * std::max(s[0].width, s[2].width);
  const double tallest = std::max({s[0].height, s[1].height, s[2].height});
  // A proposed height is taken as it is, even below the tallest item.
  return {std::max(needed, proposedWidth.value_or(0)), proposedHeight.value_or(tallest)};
}

std::optional<std::array<FloatingRect, 3>> centredReadoutPlacement(const FloatingRect& bounds,
                                                                   std::span<const FloatingSize> idealSizes) {
  if (idealSizes.size() != 3) return std::nullopt;
  const auto& s = idealSizes;
  const double midY = bounds.midY();
  return std::array<FloatingRect, 3>{
      FloatingRect{bounds.minX(), midY - s[0].height / 2, s[0].width, s[0].height},
      FloatingRect{bounds.midX() - s[1].width / 2, midY - s[1].height / 2, s[1].width, s[1].height},
      FloatingRect{bounds.maxX() - s[2].width, midY - s[2].height / 2, s[2].width, s[2].height},
  };
}

}  // namespace qel::ui
