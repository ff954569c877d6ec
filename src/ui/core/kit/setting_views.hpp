// How the status dot, the setting group and row and the selectable button
// look, per look and metrics: the numbers and colours their widgets draw.
#pragma once

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

// The status dot's default size, and the one the main window's status views use.
inline constexpr double kStatusDotDefaultSize = 6;

// The dot's fill: the active colour when active (a colour with a component
// that is not finite draws the default, statusLive), otherwise the look's
// inactive colour whatever the active colour was.
SrgbColor statusDotFill(const LookContext& look, bool isActive, const SrgbColor& activeColor);

// The dot's side: the given size, or the default when it is not a finite
// positive number.
double statusDotSize(double size);

struct SettingGroupAppearance {
  int spacing = 0;     // between the title and the content
  int topPadding = 0;  // above the title
  KitFont titleFont;
  SrgbColor titleColor;
  double titleTracking = 0;
  bool titleIsHeader = false;  // the accessibility header trait
};
SettingGroupAppearance settingGroupAppearance(const LookContext& look);

struct SettingRowAppearance {
  KitFont labelFont;
  SrgbColor labelColor;
  int minimumHeight = 0;            // 0: none
  bool alignFirstBaseline = false;  // otherwise centred
};
SettingRowAppearance settingRowAppearance(const LookContext& look);

struct SelectableButtonAppearance {
  KitFont font;
  SrgbColor text;
  SrgbColor fill;
  SrgbColor border;
  double borderWidth = 1;
  double cornerRadius = 0;
  int horizontalPadding = 0;
  int verticalPadding = 0;
  int minimumHeight = 0;
  double minimumScale = 1;  // how far the label may shrink before it is elided
};
SelectableButtonAppearance selectableButtonAppearance(const LookContext& look, bool isSelected, bool compact);

// The pixel size a label is drawn at so that it fits `available` pixels,
// shrinking no further than `minimumScale` of `pixelSize`; `naturalWidth` is
// the text's width at `pixelSize`. The text is elided when even that size
// does not fit.
int shrunkPixelSize(int pixelSize, double naturalWidth, double available, double minimumScale);

}  // namespace qel::ui
