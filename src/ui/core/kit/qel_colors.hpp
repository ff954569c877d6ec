// The kit's palette. Each constant is made once, on first use, and shared
// for the life of the process; the ones no view of the player reads are part
// of the kit all the same. Listed in the order they are declared.
#pragma once

#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui::QELColors {

const SrgbColor& background();     // black
const SrgbColor& surface();        // sRGB grey 0.08
const SrgbColor& surfaceRaised();  // sRGB grey 0.12
const SrgbColor& panelStroke();    // white at 10 %: the panel background's border
const SrgbColor& panelFill();      // white at 6 %
const SrgbColor& textPrimary();    // white
const SrgbColor& textSecondary();  // white at 70 %: legacy row and slider labels
const SrgbColor& textTertiary();   // white at 40 %: the angular inactive status dot
const SrgbColor& accent();         // white
const SrgbColor& accentMuted();    // white at 40 %
const SrgbColor& accentSubtle();   // white at 8 %
const SrgbColor& outputLive();     // sRGB (0.20, 0.75, 0.35)
const SrgbColor& legacyWarning();  // sRGB (1.0, 0.75, 0.0)
const SrgbColor& legacyDanger();   // sRGB (0.85, 0.18, 0.18)
const SrgbColor& success();        // sRGB (0.15, 0.65, 0.30)
const SrgbColor& successBackground();
const SrgbColor& danger();
const SrgbColor& dangerBackground();
const SrgbColor& statusLive();    // (34, 197, 94) / 255: the status dot's default active colour
const SrgbColor& statusIdle();    // grey 166 / 255: the legacy inactive status dot
const SrgbColor& statusError();   // (239, 68, 68) / 255
const SrgbColor& buttonFill();    // white at 6 %: the legacy button's fill
const SrgbColor& buttonStroke();  // white at 12 %: the legacy button's border
const SrgbColor& highlight();
const SrgbColor& strokeStrong();  // white at 18 %
const SrgbColor& border();        // white at 12 %: the legacy speaker menu's edge
const SrgbColor& soloActive();    // sRGB (1.0, 0.75, 0.0): a channel's solo while on

}  // namespace qel::ui::QELColors
