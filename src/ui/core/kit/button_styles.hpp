// The kit's looks for clickable things: three button styles, two surfaces
// and the panel background, as the numbers and colours a widget draws.
//
// Corners said to be continuous are drawn as plain rounded rectangles.
#pragma once

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

enum class QELButtonStyleKind {
  plain,   // QELButtonStyle: ordinary actions
  accent,  // QELAccentButtonStyle: the primary action
  danger,  // QELDangerButtonStyle: destructive actions
};

// The three styles by name. Each is a value without state: what it draws is
// made from the look, the pressed state and the enabled state each time.
struct QELButtonStyle {
  constexpr operator QELButtonStyleKind() const { return QELButtonStyleKind::plain; }
};
struct QELAccentButtonStyle {
  constexpr operator QELButtonStyleKind() const { return QELButtonStyleKind::accent; }
};
struct QELDangerButtonStyle {
  constexpr operator QELButtonStyleKind() const { return QELButtonStyleKind::danger; }
};

// Where a border lies: inside the edge (inset by half its width) or centred on it.
enum class BorderPlacement { inside, centred };

struct ButtonAppearance {
  KitFont font;
  SrgbColor foreground;
  double tracking = 0;
  int horizontalPadding = 0;
  int verticalPadding = 0;
  int minimumHeight = 0;  // 0: none, the label and its padding set the height
  SrgbColor fill;
  SrgbColor border;
  double borderWidth = 0;
  BorderPlacement borderPlacement = BorderPlacement::inside;
  double cornerRadius = 0;
  double opacity = 1;

  bool operator==(const ButtonAppearance&) const = default;
};

// The common label font of the button styles and surfaces.
KitFont buttonLabelFont(const LookContext& look);

// A button of `kind`, pressed or not, enabled or not, under `look`.
ButtonAppearance buttonAppearance(QELButtonStyleKind kind, const LookContext& look, bool pressed, bool enabled);

// The outline surface (the look of a plain button on anything).
ButtonAppearance outlineSurfaceAppearance(const LookContext& look, bool enabled);

// The accent surface (the look of an accent button on anything).
ButtonAppearance accentSurfaceAppearance(const LookContext& look, bool enabled);

// The panel background, the same in every look: a vertical gradient, radius
// 8 and a 0.5 border inside the edge.
struct PanelBackgroundAppearance {
  SrgbColor gradientTop = srgbGrey(0.09);
  SrgbColor gradientBottom = srgbGrey(0.05);
  double cornerRadius = 8;
  SrgbColor border;
  double borderWidth = 0.5;
};
PanelBackgroundAppearance panelBackgroundAppearance();

// The three style-choosing functions: which of two styles a flag picks.
QELButtonStyleKind dangerOrPlainButtonStyle(bool danger);   // true: danger, false: plain
QELButtonStyleKind plainOrAccentButtonStyle(bool plain);    // true: plain, false: accent
QELButtonStyleKind dangerOrAccentButtonStyle(bool danger);  // true: danger, false: accent

}  // namespace qel::ui
