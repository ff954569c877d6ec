// What the session chrome's small views draw, decided without a display: the
// header's status text colour, the live signal, the text control's and the
// icon button's colours, and the timecode readout's texts.
#pragma once

#include <optional>
#include <string>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

// Header: the status text is white only beside the palette's success colour
// (the other greens of the kit included get 70 %).
SrgbColor headerStatusTextColor(const SrgbColor& statusColor);

// Either the header or the live dot beside the timecode, never both.
struct QELNativeLiveSignal {
  QELNativeLiveSignal(bool isLive, bool pointerIdle, bool chromePinned)
      : showsTimecodeDot(isLive && pointerIdle && !chromePinned), showsHeader(!showsTimecodeDot) {}

  bool showsTimecodeDot;
  bool showsHeader;
  bool operator==(const QELNativeLiveSignal&) const = default;
};

// The session menu bar's text control (the body of every
// QELNativeControlButtonStyle button).
struct NativeTextControlLook {
  KitFont font = systemFont(11, FontWeight::medium);
  SrgbColor foreground;
  double opacity = 1;           // pressed and disabled, multiplied
  double underlineOpacity = 0;  // the 12 × 1 mark at the bottom-leading corner
};
inline constexpr double kNativeTextControlMinimumHeight = 44;
inline constexpr double kNativeTextControlUnderlineWidth = 12;
inline constexpr double kNativeTextControlUnderlineLift = 8;  // space left below the mark
NativeTextControlLook nativeTextControlLook(bool selected, bool hovering, bool enabled, bool pressed);

struct NativeIconButtonLook {
  SrgbColor symbol;
  SrgbColor background;
};
inline constexpr double kNativeIconButtonSide = 36;
inline constexpr double kNativeIconButtonSymbolSize = 14;
NativeIconButtonLook nativeIconButtonLook(bool hovering, bool off);

// The timecode readout's texts and colours.
struct NativeTimecodeReadoutText {
  std::string timecode;  // "--:--:--:--" when the source sends none
  SrgbColor timecodeColor;
  std::string unit;  // as given (drawn in upper case); empty unless both timecode and unit are there
  std::string help;
  std::string accessibilityLabel;
};
inline constexpr int kTimecodeFontSize = 17;
inline constexpr double kTimecodeTracking = 1;
inline constexpr int kTimecodeUnitFontSize = 10;
inline constexpr double kTimecodeUnitTracking = 0.8;
inline constexpr double kTimecodeUnitMinimumWidth = 45;
inline constexpr double kTimecodeReadoutSpacing = 8;
inline constexpr double kTimecodeLiveDotSize = 6;
NativeTimecodeReadoutText nativeTimecodeReadoutText(const std::optional<std::string>& timecode,
                                                    const std::optional<std::string>& unit, bool showsLiveDot);
SrgbColor timecodeUnitColor();

}  // namespace qel::ui
