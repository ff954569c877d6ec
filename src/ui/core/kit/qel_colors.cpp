/*
 * Defines the palette as one accessor function per colour, each holding its own constant and
 * returning a reference to it. The QEL_COLOR macro writes the accessors from a name and a value,
 * so adding a colour takes one entry here and a matching declaration in the header.
 */
#include "ui/core/kit/qel_colors.hpp"

namespace qel::ui::QELColors {

namespace {
constexpr SrgbColor rgb(double r, double g, double b) { return {r, g, b, 1}; }
// Takes channels on the 0 to 255 scale: 166 becomes about 0.651. The parameters are double because
// integer division would give 0 for any channel below 255.
constexpr SrgbColor rgb255(double r, double g, double b) { return {r / 255, g / 255, b / 255, 1}; }
}  // namespace

// Function-local statics: made once, thread-safe on first use, never torn down
// before a view that still holds a reference.
#define QEL_COLOR(name, value)       \
  const SrgbColor& name() {          \
    static const SrgbColor c{value}; \
    return c;                        \
  }

// Names with equal values, such as textPrimary and accent, have separate objects, so one can
// change without the other.
QEL_COLOR(background, rgb(0, 0, 0))
QEL_COLOR(surface, srgbGrey(0.08))
QEL_COLOR(surfaceRaised, srgbGrey(0.12))
QEL_COLOR(panelStroke, srgbWhite(0.10))
QEL_COLOR(panelFill, srgbWhite(0.06))
QEL_COLOR(textPrimary, srgbWhite(1))
QEL_COLOR(textSecondary, srgbWhite(0.70))
QEL_COLOR(textTertiary, srgbWhite(0.40))
QEL_COLOR(accent, srgbWhite(1))
QEL_COLOR(accentMuted, srgbWhite(0.40))
QEL_COLOR(accentSubtle, srgbWhite(0.08))
QEL_COLOR(outputLive, rgb(0.20, 0.75, 0.35))
QEL_COLOR(legacyWarning, rgb(1.0, 0.75, 0.0))
QEL_COLOR(legacyDanger, rgb(0.85, 0.18, 0.18))
QEL_COLOR(success, rgb(0.15, 0.65, 0.30))
QEL_COLOR(successBackground, rgb(0.06, 0.18, 0.10))
QEL_COLOR(danger, rgb(0.80, 0.15, 0.15))
QEL_COLOR(dangerBackground, rgb(0.20, 0.06, 0.06))
QEL_COLOR(statusLive, rgb255(34, 197, 94))
QEL_COLOR(statusIdle, rgb255(166, 166, 166))
QEL_COLOR(statusError, rgb255(239, 68, 68))
QEL_COLOR(buttonFill, srgbWhite(0.06))
QEL_COLOR(buttonStroke, srgbWhite(0.12))
QEL_COLOR(highlight, rgb(0.918, 0.702, 0.031))
QEL_COLOR(strokeStrong, srgbWhite(0.18))
QEL_COLOR(border, srgbWhite(0.12))
QEL_COLOR(soloActive, rgb(1.0, 0.75, 0.0))

#undef QEL_COLOR

}  // namespace qel::ui::QELColors
