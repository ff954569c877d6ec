// The desktop's standard red, green and yellow, beside the kit's palette: the
// plain "not connected" and "connected" colours a status dot shows where no
// palette colour is named, and the yellow of the title-safe guide.
#pragma once

#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui::DesktopStatusColors {

inline constexpr SrgbColor standardRed{1.0, 59 / 255.0, 48 / 255.0, 1};
inline constexpr SrgbColor standardGreen{52 / 255.0, 199 / 255.0, 89 / 255.0, 1};
inline constexpr SrgbColor standardYellow{1.0, 204 / 255.0, 0, 1};

}  // namespace qel::ui::DesktopStatusColors
