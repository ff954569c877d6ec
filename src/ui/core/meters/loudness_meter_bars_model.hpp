// The two loudness bars (momentary above short-term) on a -70...0 LUFS
// track: their texts, fills and what assistive technologies read.
#pragma once

#include <array>
#include <string>

namespace qel::ui {

struct LoudnessBarRow {
  std::string letter;              // "M" or "S"
  std::string accessibilityLabel;  // names the window of the reading
  bool valid = false;              // finite and above -70
  std::string text;                // "-12.3 LUFS" or "— LUFS"
  double fill = 0;                 // 0...1 of the track
  std::string accessibilityValue;  // the text, or "Unavailable"

  bool operator==(const LoudnessBarRow&) const = default;
};

LoudnessBarRow momentaryLoudnessRow(float lufs);
LoudnessBarRow shortTermLoudnessRow(float lufs);

struct LoudnessMeterBarsModel {
  float momentary = -70;
  float shortTerm = -70;

  bool operator==(const LoudnessMeterBarsModel&) const = default;

  std::array<LoudnessBarRow, 2> rows() const { return {momentaryLoudnessRow(momentary), shortTermLoudnessRow(shortTerm)}; }
};

// The bars' geometry in points.
namespace LoudnessBarsMetrics {
inline constexpr double rowHeight = 16;
inline constexpr double rowSpacing = 4;
inline constexpr double itemSpacing = 8;
inline constexpr double barHeight = 5;
inline constexpr double valueWidth = 62;
inline constexpr double height = 2 * rowHeight + rowSpacing;
}  // namespace LoudnessBarsMetrics

}  // namespace qel::ui
