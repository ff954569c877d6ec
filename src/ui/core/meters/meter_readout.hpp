// One compact readout beside the meters: a short label and its value (the
// "M", "S" and "PH" readouts, and the scroll hint, which has only a label).
#pragma once

#include <string>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

struct MeterReadout {
  std::string label;
  SrgbColor labelColor;
  KitFont labelFont;
  std::string value;  // empty: the label stands alone
  SrgbColor valueColor;
  KitFont valueFont;
  // What assistive technologies read; the texts above are hidden from them.
  std::string accessibilityLabel;
  std::string accessibilityValue;

  bool operator==(const MeterReadout&) const = default;
};

// The space between a readout's label and value.
inline constexpr double kMeterReadoutInnerSpacing = 3;

}  // namespace qel::ui
