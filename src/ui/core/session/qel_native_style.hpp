// The session chrome's colours, made once on first use and shared.
#pragma once

#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui::QELNativeStyle {

const SrgbColor& chromePrimary();    // white at 92 %: primary chrome text, the inspector's foreground
const SrgbColor& chromeSecondary();  // white at 66 %: summaries, signs, the Done button, output status lines
const SrgbColor& chromeDivider();    // white at 18 %: 1-pixel dividers and hairlines

}  // namespace qel::ui::QELNativeStyle
