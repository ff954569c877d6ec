// A font as the kit names it, without the toolkit: which of the desktop's two
// families, a size in device-independent pixels, a weight, and whether digits
// must be of equal width. src/ui turns it into a QFont with setPixelSize.
//
// "monospaced digits" has no font feature to ask for in the toolkit's
// version: tabular digits rest on the families themselves (the fixed family,
// and DejaVu Sans, whose digits are all of one width).
#pragma once

namespace qel::ui {

enum class FontFamily {
  system,  // the desktop's general family
  fixed,   // the desktop's fixed-width family
};

enum class FontWeight {
  regular = 400,
  medium = 500,
  semibold = 600,
  bold = 700,
};

struct KitFont {
  FontFamily family = FontFamily::system;
  int pixelSize = 13;
  FontWeight weight = FontWeight::regular;
  bool tabularDigits = false;

  bool operator==(const KitFont&) const = default;
};

constexpr KitFont systemFont(int pixelSize, FontWeight weight = FontWeight::regular) {
  return {FontFamily::system, pixelSize, weight, false};
}

// The monospaced design of the system font (digits are tabular in it anyway).
constexpr KitFont monospacedFont(int pixelSize, FontWeight weight = FontWeight::regular) {
  return {FontFamily::fixed, pixelSize, weight, true};
}

// The desktop's text styles as touch metrics use them (nothing in the player
// sets touch metrics; the sizes are the usual touch ones).
namespace TouchTextStyle {
inline constexpr int body = 17;
inline constexpr int callout = 16;
inline constexpr int subheadline = 15;
inline constexpr int headline = 17;  // semibold
}  // namespace TouchTextStyle

}  // namespace qel::ui
