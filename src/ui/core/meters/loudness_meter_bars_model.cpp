/*
 * Turns a loudness value into one bar row, with its text, fill and spoken value; the momentary and
 * short-term rows differ only in letter and label.
 */
#include "ui/core/meters/loudness_meter_bars_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel::ui {

namespace {

LoudnessBarRow loudnessRow(std::string letter, std::string label, float lufs) {
  LoudnessBarRow row;
  row.letter = std::move(letter);
  row.accessibilityLabel = std::move(label);
  // Exactly -70 counts as invalid, so a valid row has a fill above 0. For example, -35 fills (-35
  // + 70) / 70 = 0.5, and 3 fills 1 while its text still reads 3.0.
  row.valid = std::isfinite(lufs) && lufs > -70.0f;
  if (row.valid) {
    row.text = fmt::format("{:.1f} LUFS", lufs);
    // The track spans -70...0 LUFS and stays full above 0.
    row.fill = (std::min(static_cast<double>(lufs), 0.0) + 70) / 70;
    row.accessibilityValue = row.text;
  } else {
    row.text = "\u2014 LUFS";
    row.accessibilityValue = "Unavailable";
  }
  return row;
}

}  // namespace

LoudnessBarRow momentaryLoudnessRow(float lufs) {
  return loudnessRow("M", "Momentary loudness, 400 milliseconds", lufs);
}

LoudnessBarRow shortTermLoudnessRow(float lufs) { return loudnessRow("S", "Short-term loudness, 3 seconds", lufs); }

}  // namespace qel::ui
