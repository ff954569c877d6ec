// One audio channel as a column of pills on the -60...+3 dBFS scale: which
// pills are lit, which carries the held peak, their colours and sizes, and
// the texts above and below. Qt-free: the PillMeterChannel widget draws
// exactly what this says.
#pragma once

#include <optional>
#include <string>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

// The ramp colour at `position` dB (-60 dark green ... +3 red). A position
// that is not a number takes the bottom colour. Worked out in single
// precision, as the pill scale is.
SrgbColor meterRampColor(float position);

// The level number's and readouts' colours: the desktop's standard red and
// yellow, and the meters' own green.
inline constexpr SrgbColor kMeterGreen{0.3, 0.9, 0.5, 1};

struct PillMeterChannelModel {
  std::string label;            // below the column ("L", "R", "1" ...)
  float ppmLevel = -60;         // dBFS: the lit pills and the number above
  float truePeak = -60;         // dBTP: the pill with the peak mark
  int pillCount = 0;            // pills numbered from the bottom; none when not positive
  double pillWidth = 0;         // lengths in points
  double pillGap = 0;
  double meterHeight = 0;       // the whole column: number, pills and label
  double fontSize = 10;         // the label's; the number is one point smaller
  bool showDb = false;          // draw the level number above the pills
  bool angular = false;         // square pills, no glow, label at a fixed 75 %
  double labelOpacity = 1;      // the label's opacity in the rounded look

  bool operator==(const PillMeterChannelModel&) const = default;

  int litCount() const;
  std::optional<int> peakIndex() const;

  // Height of the number and the label with their spacing.
  double textAllowance() const;
  // The same for every pill, never below 1 point; 0 when there are no pills.
  double pillHeight() const;
  double pillCornerRadius() const;
  // The pills as drawn: `pillHeight` each and the gaps between them.
  double pillsHeight() const;
  // What the column takes: `meterHeight`, or more where 1-point pills do not fit.
  double columnHeight() const;
  double textLineHeight() const { return fontSize + 2; }

  // The ramp colour of pill `at` for this column's pill count.
  SrgbColor pillColor(int at) const;
  SrgbColor pillFill(int at) const;
  // The halo of a lit pill in the rounded look, else none.
  std::optional<SrgbColor> pillGlow(int at) const;

  std::string levelText() const;
  SrgbColor levelColor() const;
  KitFont levelFont() const;
  SrgbColor labelColor() const;
  KitFont labelFont() const;
};

}  // namespace qel::ui
