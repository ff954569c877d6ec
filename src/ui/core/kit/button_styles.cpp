/*
 * Turns a style kind, the look switches and the pressed and enabled states into the numbers and
 * colours a widget draws. styleColours() holds the colours of both looks side by side;
 * buttonAppearance() picks one half by angularControls and adds the measures shared by the kinds.
 * The two surface functions bypass that table and know no pressed state. Results are plain values,
 * so a caller must ask again when a switch or state changes.
 */
#include "ui/core/kit/button_styles.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

namespace {

// One kind's colours for both looks. The table below fills it by position, so reordering fields
// would swap colours without a compile error. The legacy border width is missing because
// buttonAppearance() uses 0.5 for each kind; pressedOpacity serves both looks.
struct StyleColours {
  SrgbColor foregroundAngular;
  SrgbColor foregroundLegacy;
  SrgbColor fillAngular;
  SrgbColor fillAngularPressed;
  SrgbColor fillLegacy;
  SrgbColor fillLegacyPressed;
  SrgbColor borderAngular;
  double borderAngularWidth;
  SrgbColor borderLegacy;
  double pressedOpacity;
};

StyleColours styleColours(QELButtonStyleKind kind) {
  switch (kind) {
    case QELButtonStyleKind::plain:
      return {srgbWhite(1),    srgbWhite(0.85), srgbClear(), srgbWhite(0.08),           QELColors::buttonFill(),
              srgbWhite(0.14), srgbWhite(0.18), 1,           QELColors::buttonStroke(), 0.85};
    case QELButtonStyleKind::accent:
      return {srgbBlack(1),   srgbBlack(1),    srgbWhite(1), srgbGrey(0.78),  srgbWhite(1),
              srgbGrey(0.78), srgbBlack(0.10), 0.5,          srgbBlack(0.10), 0.9};
    case QELButtonStyleKind::danger:
      // Under the angular look, danger has the same colours as plain and differs only in its
      // pressed opacity, 0.9 against 0.85. The red fill appears in the legacy look alone.
      return {srgbWhite(1),          srgbWhite(1),    srgbClear(), srgbWhite(0.08), {0.55, 0.08, 0.08, 1},
              {0.45, 0.06, 0.06, 1}, srgbWhite(0.18), 1,           srgbWhite(0.10), 0.9};
  }
  // Reached only by a value that is no enumerator, which is drawn as plain. Leaving out a default
  // case lets compilers warn when a new kind has no colours.
  return styleColours(QELButtonStyleKind::plain);
}

}  // namespace

KitFont buttonLabelFont(const LookContext& look) {
  // Only the angular font follows touchControls; the legacy label is 9 pixels bold either way.
  if (look.angularControls) return QELAngularMetrics{look.touchControls}.emphasisFont();
  return monospacedFont(9, FontWeight::bold);
}

ButtonAppearance buttonAppearance(QELButtonStyleKind kind, const LookContext& look, bool pressed, bool enabled) {
  const StyleColours colours = styleColours(kind);
  const bool angular = look.angularControls;
  ButtonAppearance a;
  a.font = buttonLabelFont(look);
  a.foreground = angular ? colours.foregroundAngular : colours.foregroundLegacy;
  a.tracking = angular ? 0 : 0.5;
  a.horizontalPadding = angular ? 12 : 10;
  a.verticalPadding = angular ? 0 : 6;
  // The angular look gets its height from controlHeight() and so has no vertical padding; the
  // legacy look has no minimum and grows from the label plus 6 above and below.
  a.minimumHeight = angular ? QELAngularMetrics{look.touchControls}.controlHeight() : 0;
  if (angular) {
    a.fill = pressed ? colours.fillAngularPressed : colours.fillAngular;
  } else {
    a.fill = pressed ? colours.fillLegacyPressed : colours.fillLegacy;
  }
  a.border = angular ? colours.borderAngular : colours.borderLegacy;
  a.borderWidth = angular ? colours.borderAngularWidth : 0.5;
  a.borderPlacement = BorderPlacement::inside;
  a.cornerRadius = angular ? 0 : 8;
  // The legacy look leaves a disabled button undimmed.
  if (angular && !enabled) {
    // Disabled wins over pressed: the opacity is 0.4 even while pressed, not 0.4 times
    // pressedOpacity. The fill above still follows the pressed state.
    a.opacity = 0.4;
  } else {
    a.opacity = pressed ? colours.pressedOpacity : 1;
  }
  return a;
}

// Unlike buttonAppearance(), this uses fixed angular heights of 44 or 26 instead of
// controlHeight(). Fields a branch leaves out keep the struct's defaults, so the legacy branch
// stays at opacity 1 and ignores `enabled`.
ButtonAppearance outlineSurfaceAppearance(const LookContext& look, bool enabled) {
  ButtonAppearance a;
  a.font = buttonLabelFont(look);
  if (look.angularControls) {
    a.foreground = srgbWhite(1);
    a.horizontalPadding = look.touchControls ? 16 : 12;
    a.minimumHeight = look.touchControls ? 44 : 26;
    a.fill = srgbClear();
    a.border = srgbWhite(0.18);
    a.borderWidth = 1;
    a.borderPlacement = BorderPlacement::inside;
    a.opacity = enabled ? 1 : 0.4;
    return a;
  }
  a.foreground = srgbWhite(0.80);
  a.tracking = 0.5;
  a.horizontalPadding = 10;
  a.verticalPadding = 5;
  a.fill = srgbWhite(0.08);
  a.border = srgbWhite(0.12);
  a.borderWidth = 0.5;
  a.borderPlacement = BorderPlacement::centred;
  return a;
}

ButtonAppearance accentSurfaceAppearance(const LookContext& look, bool enabled) {
  const bool angular = look.angularControls;
  ButtonAppearance a;
  a.font = buttonLabelFont(look);
  a.foreground = srgbBlack(1);
  a.tracking = angular ? 0 : 0.5;
  a.horizontalPadding = angular ? (look.touchControls ? 20 : 12) : 10;
  a.verticalPadding = angular ? 0 : 5;
  a.minimumHeight = angular ? (look.touchControls ? 44 : 26) : 0;
  a.fill = srgbWhite(1);
  // The border width stays at its default of 0 as well, so the white fill alone marks the shape.
  a.border = srgbClear();
  a.opacity = angular && !enabled ? 0.4 : 1;
  return a;
}

PanelBackgroundAppearance panelBackgroundAppearance() {
  PanelBackgroundAppearance a;
  // Only the border colour is set here, from the palette; the gradient, radius and border width
  // are the struct's defaults.
  a.border = QELColors::panelStroke();
  return a;
}

QELButtonStyleKind dangerOrPlainButtonStyle(bool danger) {
  return danger ? QELButtonStyleKind::danger : QELButtonStyleKind::plain;
}
QELButtonStyleKind plainOrAccentButtonStyle(bool plain) {
  return plain ? QELButtonStyleKind::plain : QELButtonStyleKind::accent;
}
QELButtonStyleKind dangerOrAccentButtonStyle(bool danger) {
  return danger ? QELButtonStyleKind::danger : QELButtonStyleKind::accent;
}

}  // namespace qel::ui
