/*
 * Pure functions that turn the state of the session chrome's small controls into colours,
 * opacities and texts. They keep nothing between calls, so a caller asks again whenever an input
 * changes.
 */
#include "ui/core/session/session_chrome_looks.hpp"

#include "ui/core/kit/qel_colors.hpp"

namespace qel::ui {

SrgbColor headerStatusTextColor(const SrgbColor& statusColor) {
  return statusColor == QELColors::success() ? srgbWhite(1) : srgbWhite(0.7);
}

NativeTextControlLook nativeTextControlLook(bool selected, bool hovering, bool enabled, bool pressed) {
  NativeTextControlLook look;
  // A disabled control never brightens on hover; a selected one is white either way.
  look.foreground = selected || (hovering && enabled) ? srgbWhite(1) : srgbWhite(0.55);
  // The factors multiply, so a control both pressed and disabled gets 0.7 × 0.35 = 0.245, fainter
  // than either state alone.
  look.opacity = (pressed ? 0.7 : 1.0) * (enabled ? 1.0 : 0.35);
  look.underlineOpacity = selected ? 1 : 0;
  return look;
}

NativeIconButtonLook nativeIconButtonLook(bool hovering, bool off) {
  // Hover is decided first: under the pointer, an off button looks the same as one that is on.
  if (hovering) return {srgbWhite(1), srgbWhite(0.06)};
  return {srgbWhite(off ? 0.45 : 0.80), srgbClear()};
}

SrgbColor timecodeUnitColor() { return srgbWhite(0.35); }

NativeTimecodeReadoutText nativeTimecodeReadoutText(const std::optional<std::string>& timecode,
                                                    const std::optional<std::string>& unit, bool showsLiveDot) {
  NativeTimecodeReadoutText text;
  text.timecode = timecode.value_or("--:--:--:--");
  text.timecodeColor = timecode ? srgbWhite(1) : srgbWhite(0.2);
  if (timecode && unit) text.unit = *unit;
  if (showsLiveDot) {
    text.help = "Live";
  } else {
    text.help = timecode ? "Source timecode" : "This source sends no timecode";
  }
  // The prefix joins the text below: "Live, no source timecode" when the dot shows without a
  // timecode.
  text.accessibilityLabel = showsLiveDot ? "Live, " : "";
  text.accessibilityLabel += timecode ? "source timecode " + *timecode : "no source timecode";
  return text;
}

}  // namespace qel::ui
