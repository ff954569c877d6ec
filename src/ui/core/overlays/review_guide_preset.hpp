// The framing aids a reviewer can lay over the picture: one is chosen at a
// time, stored by its raw text, and stepped through in declaration order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qel::ui {

enum class ReviewGuidePreset {
  off,
  safeAreas,
  center,
  frame4x3,
  frame185,
  frame239,
  frame9x16,
};

inline constexpr std::array<ReviewGuidePreset, 7> kReviewGuidePresets{
    ReviewGuidePreset::off,       ReviewGuidePreset::safeAreas, ReviewGuidePreset::center,
    ReviewGuidePreset::frame4x3,  ReviewGuidePreset::frame185,  ReviewGuidePreset::frame239,
    ReviewGuidePreset::frame9x16,
};

std::string_view rawValue(ReviewGuidePreset preset);
// Only a raw value exactly as written: case and spacing count.
std::optional<ReviewGuidePreset> reviewGuidePresetFromRaw(std::string_view raw);

// The label of the control that steps through the presets; for `off` it names
// the feature rather than the state.
std::string_view shortTitle(ReviewGuidePreset preset);
bool isActive(ReviewGuidePreset preset);

// The next preset, wrapping from the last to `off`.
ReviewGuidePreset cycled(ReviewGuidePreset preset);
inline void cycle(ReviewGuidePreset& preset) { preset = cycled(preset); }

}  // namespace qel::ui
