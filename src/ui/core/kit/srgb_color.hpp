// A colour as the kit names it: sRGB components and an opacity, each 0...1.
// Qt-free; src/ui turns it into a QColor.
#pragma once

#include <algorithm>
#include <cmath>

namespace qel::ui {

struct SrgbColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  bool operator==(const SrgbColor&) const = default;

  // The same colour at another opacity.
  constexpr SrgbColor withOpacity(double value) const { return {red, green, blue, value}; }

  bool isFinite() const {
    return std::isfinite(red) && std::isfinite(green) && std::isfinite(blue) && std::isfinite(opacity);
  }
};

constexpr SrgbColor srgbGrey(double level, double opacity = 1) { return {level, level, level, opacity}; }
constexpr SrgbColor srgbWhite(double opacity) { return {1, 1, 1, opacity}; }
constexpr SrgbColor srgbBlack(double opacity) { return {0, 0, 0, opacity}; }
constexpr SrgbColor srgbClear() { return {0, 0, 0, 0}; }

// A caller's colour as drawn: a colour with a component that is not a number
// or infinite draws `fallback`; finite components are clamped to 0...1.
inline SrgbColor drawableColor(const SrgbColor& color, const SrgbColor& fallback) {
  if (!color.isFinite()) return fallback;
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return {unit(color.red), unit(color.green), unit(color.blue), unit(color.opacity)};
}

}  // namespace qel::ui
