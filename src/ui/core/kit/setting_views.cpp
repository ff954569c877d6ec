/*
 * Works out the look of status dots, setting groups, setting rows and selectable buttons,
 * branching on angularControls, and replaces unusable dot sizes. shrunkPixelSize() is only the
 * arithmetic of fitting a label: the caller measures the text and passes the widths in, with a
 * lower limit such as a selectable button's minimumScale.
 */
#include "ui/core/kit/setting_views.hpp"

#include <algorithm>
#include <cmath>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

SrgbColor statusDotFill(const LookContext& look, bool isActive, const SrgbColor& activeColor) {
  // Only the active colour comes from the caller, so only it goes through drawableColor(); the
  // inactive ones are palette constants.
  if (isActive) return drawableColor(activeColor, QELColors::statusLive());
  return look.angularControls ? QELColors::textTertiary() : QELColors::statusIdle();
}

// NaN, infinity, zero and negative sizes all give the default. The finite test is needed because
// infinity is also greater than 0.
double statusDotSize(double size) { return std::isfinite(size) && size > 0 ? size : kStatusDotDefaultSize; }

SettingGroupAppearance settingGroupAppearance(const LookContext& look) {
  if (look.angularControls) {
    const QELAngularMetrics metrics{look.touchControls};
    // Filled by position, so the values must follow the struct's field order.
    return {12, 6, metrics.headingFont(), srgbWhite(1), 0, look.touchControls};
  }
  return {10, 0, monospacedFont(10, FontWeight::bold), srgbWhite(0.40), 1, false};
}

SettingRowAppearance settingRowAppearance(const LookContext& look) {
  if (look.angularControls) {
    const QELAngularMetrics metrics{look.touchControls};
    return {metrics.labelFont(), srgbWhite(1), look.touchControls ? 44 : 0, look.touchControls};
  }
  return {monospacedFont(10), QELColors::textSecondary(), 0, false};
}

// `compact` affects only the legacy look, where it takes one pixel off the font size and the
// vertical padding.
SelectableButtonAppearance selectableButtonAppearance(const LookContext& look, bool isSelected, bool compact) {
  SelectableButtonAppearance a;
  if (look.angularControls) {
    const QELAngularMetrics metrics{look.touchControls};
    a.font = metrics.emphasisFont();
    a.text = isSelected ? srgbBlack(1) : srgbWhite(0.66);
    a.fill = isSelected ? srgbWhite(1) : srgbClear();
    a.border = isSelected ? srgbWhite(1) : srgbWhite(0.18);
    a.borderWidth = 1;
    a.cornerRadius = 0;
    a.horizontalPadding = look.touchControls ? 10 : 6;
    a.verticalPadding = 0;
    a.minimumHeight = metrics.controlHeight();
    a.minimumScale = 0.7;
    return a;
  }
  a.font = monospacedFont(compact ? 9 : 10, isSelected ? FontWeight::bold : FontWeight::medium);
  a.text = isSelected ? srgbWhite(1) : srgbWhite(0.55);
  a.fill = isSelected ? srgbWhite(0.12) : srgbWhite(0.04);
  a.border = isSelected ? srgbWhite(0.35) : srgbWhite(0.08);
  a.borderWidth = isSelected ? 1 : 0.5;
  a.cornerRadius = 7;
  a.horizontalPadding = 0;
  a.verticalPadding = compact ? 4 : 5;
  a.minimumHeight = 0;
  a.minimumScale = 1;
  return a;
}

int shrunkPixelSize(int pixelSize, double naturalWidth, double available, double minimumScale) {
  // The negated comparisons also catch NaN in either width, which returns the size unchanged, as
  // does text that already fits.
  if (!(naturalWidth > available) || !std::isfinite(naturalWidth) || !(available > 0)) return pixelSize;
  // Rounded up so the size never drops below the allowed scale: 13 at 0.7 gives 9.1, so 10. The
  // clamp at the end needs a pixelSize of at least 1 to keep its bounds in order.
  const int smallest = std::max(1, static_cast<int>(std::ceil(pixelSize * std::clamp(minimumScale, 0.0, 1.0))));
  // Text width grows with the size; floor keeps the fitted text inside.
  const int fitted = static_cast<int>(std::floor(pixelSize * available / naturalWidth));
  // 13 pixels measuring 100 wide with 80 available fit at floor(10.4) = 10. With 50 available the
  // result 6 is raised to the minimum of 10, so the text can still be wider than its space.
  return std::clamp(fitted, smallest, pixelSize);
}

}  // namespace qel::ui
