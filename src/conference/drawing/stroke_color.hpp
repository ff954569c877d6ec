// The colour of a stroke: sRGB components and opacity, each 0 to 1, and its
// hexadecimal text form "#RRGGBB" / "#RRGGBBAA" (the drawing topic and
// session review both write and read colours through it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::conference {

struct StrokeColor {
  // A colour made without components is red, the colour the window's
  // drawing starts with.
  float r = 1;
  float g = 0;
  float b = 0;
  float a = 1;

  // The toolbar's palette.
  static const StrokeColor red;
  static const StrokeColor green;
  static const StrokeColor blue;
  static const StrokeColor white;
  static const StrokeColor yellow;

  // "#" and two upper-case hexadecimal digits per component (alpha only
  // when asked): each component clamped to 0...1 (NaN as 0), times 255 in
  // single precision, rounded half away from zero.
  std::string hexString(bool includingAlpha) const;

  // "#" and exactly 6 (alpha 1) or 8 hexadecimal digits of either case;
  // none for anything else (no trimming, no short form, no names).
  static std::optional<StrokeColor> fromHex(std::string_view text);

  // {"r", "g", "b", "a"}, every key required on reading.
  platform::Json toJson() const;
  static platform::JsonResult<StrokeColor> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const StrokeColor&, const StrokeColor&) = default;
};

inline constexpr StrokeColor StrokeColor::red{1, 0, 0, 1};
inline constexpr StrokeColor StrokeColor::green{0, 1, 0, 1};
inline constexpr StrokeColor StrokeColor::blue{0, 0, 1, 1};
inline constexpr StrokeColor StrokeColor::white{1, 1, 1, 1};
inline constexpr StrokeColor StrokeColor::yellow{1, 1, 0, 1};

}  // namespace qel::conference
