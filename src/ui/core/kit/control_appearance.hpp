// How the toggle, its switches, the slider and the collapsible section look,
// per look and metrics: the numbers and colours their widgets draw.
#pragma once

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

struct ToggleRowAppearance {
  KitFont labelFont;
  SrgbColor labelColor;
  int verticalPadding = 0;
  int horizontalPadding = 0;
  int minimumHeight = 0;  // 0: none
  // Background: a vertical gradient from `fillTop` to `fillBottom` (both
  // clear under the angular look).
  SrgbColor fillTop;
  SrgbColor fillBottom;
  double cornerRadius = 0;
  SrgbColor border;
  double borderWidth = 0.5;
};
ToggleRowAppearance toggleRowAppearance(const LookContext& look);

// The angular look's square switch: track and knob in pixels for scale
// 1.25 (touch) or 0.875 (desktop).
struct SwitchMarkGeometry {
  double scale = 1;
  double trackWidth = 0;
  double trackHeight = 0;
  double knobSize = 0;
  double knobOffset = 0;  // from the leading edge
  SrgbColor track;
  SrgbColor knob;
};
SwitchMarkGeometry switchMarkGeometry(bool touch, bool isOn);

// The legacy look's capsule switch.
struct LegacySwitchAppearance {
  static constexpr double width = 32;
  static constexpr double height = 16;
  static constexpr double knobSize = 12;
  static constexpr double knobTravel = 8;           // from the centre, either way
  static constexpr double animationSeconds = 0.15;  // ease-in-out
  SrgbColor fillLeading;
  SrgbColor fillTrailing;
  SrgbColor knob;
  SrgbColor knobShadow = srgbBlack(0.3);  // radius 1, 1 down
  SrgbColor border = srgbWhite(0.15);     // 0.5 wide
  double knobOffset = 0;                  // of the knob's centre from the capsule's
};
LegacySwitchAppearance legacySwitchAppearance(bool isOn);

struct SliderAppearance {
  KitFont labelFont;
  SrgbColor labelColor;
  KitFont readoutFont;
  SrgbColor readoutColor;
  int spacing = 4;
  bool alignFirstBaseline = false;  // the header's alignment; otherwise centred
};
SliderAppearance sliderAppearance(const LookContext& look);

// The square slider's thickness across its track: 44 (touch) or 20.
inline int squareSliderThickness(bool touch) { return touch ? 44 : 20; }

struct CollapsibleSectionAppearance {
  bool showsHeader = true;
  bool headerIsButton = true;  // otherwise static, with the header trait
  bool showsChevron = true;
  bool showsSeparator = false;
  bool contentAlwaysShown = false;
  KitFont titleFont;
  SrgbColor titleColor;
  double titleTracking = 0;
  bool titleUppercase = false;
  int headerPadding = 7;        // above and below the header row
  int headerMinimumHeight = 0;  // 0: none
  int contentSpacing = 8;
  int contentBottomPadding = 10;
  static constexpr int chevronPixelSize = 8;
  SrgbColor chevronColor = srgbWhite(0.25);
  SrgbColor separatorColor = srgbWhite(0.06);
  static constexpr double separatorHeight = 0.5;
  static constexpr double animationSeconds = 0.2;  // ease-in-out
};
CollapsibleSectionAppearance collapsibleSectionAppearance(const LookContext& look);

}  // namespace qel::ui
