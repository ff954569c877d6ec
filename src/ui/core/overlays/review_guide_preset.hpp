// The frame guides drawn over the picture: safe areas, a centre mark or the
// outline of another frame's aspect.
#pragma once

#include <cstdint>

namespace qel::ui {

enum class ReviewGuidePreset : std::uint8_t { off, safeAreas, center, frame4x3, frame185, frame239, frame9x16 };

constexpr bool isActive(ReviewGuidePreset preset) { return preset != ReviewGuidePreset::off; }

// The next case, wrapping from the last to off.
constexpr ReviewGuidePreset cycle(ReviewGuidePreset preset) {
  return preset == ReviewGuidePreset::frame9x16 ? ReviewGuidePreset::off
                                                : static_cast<ReviewGuidePreset>(static_cast<int>(preset) + 1);
}

}  // namespace qel::ui
