/*
 * Maps presets to their raw and short texts and back, and steps through them. Both texts come from
 * one table indexed by the enumerator's value, so the table, the enum and the preset list must
 * keep the same order.
 */
#include "ui/core/overlays/review_guide_preset.hpp"

#include <cstddef>

namespace qel::ui {

namespace {

struct GuidePresetTexts {
  std::string_view raw;
  std::string_view title;
};

// In the order of kReviewGuidePresets.
constexpr std::array<GuidePresetTexts, 7> kGuidePresetTexts{{
    {"off", "Guides"},
    {"safeAreas", "Safe"},
    {"center", "Centre"},
    {"frame4x3", "4:3"},
    {"frame185", "1.85"},
    {"frame239", "2.39"},
    {"frame9x16", "9:16"},
}};

// Relies on the enumerators counting up from 0 without gaps; a new preset needs its table row at
// the same position.
constexpr std::size_t presetIndex(ReviewGuidePreset preset) { return static_cast<std::size_t>(preset); }

}  // namespace

std::string_view rawValue(ReviewGuidePreset preset) { return kGuidePresetTexts[presetIndex(preset)].raw; }

// The match is exact, case included: "safeareas" finds nothing.
std::optional<ReviewGuidePreset> reviewGuidePresetFromRaw(std::string_view raw) {
  for (ReviewGuidePreset preset : kReviewGuidePresets)
    if (rawValue(preset) == raw) return preset;
  return std::nullopt;
}

std::string_view shortTitle(ReviewGuidePreset preset) { return kGuidePresetTexts[presetIndex(preset)].title; }

bool isActive(ReviewGuidePreset preset) { return rawValue(preset) != rawValue(ReviewGuidePreset::off); }

ReviewGuidePreset cycled(ReviewGuidePreset preset) {
  // The remainder takes the step past the last entry back to index 0.
  return kReviewGuidePresets[(presetIndex(preset) + 1) % kReviewGuidePresets.size()];
}

}  // namespace qel::ui
