// The three button styles, the two surfaces, the panel background and the
// style-choosing functions, per look, metrics and state.
#include <gtest/gtest.h>

#include "ui/core/kit/button_styles.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui::button_styles_test {
namespace {

// All flags off is the legacy look. Touch is tested on top of the angular look, where it enlarges
// the metrics.
const LookContext kLegacy{};
const LookContext kAngular{.angularControls = true};
const LookContext kAngularTouch{.angularControls = true, .touchControls = true};
using enum QELButtonStyleKind;

TEST(ButtonStyleTest, FillBorderAndOpacityPerStyleLookAndPress) {
  struct Case {
    QELButtonStyleKind kind;
    LookContext look;
    bool pressed;
    SrgbColor foreground, fill, border;
    double borderWidth, opacity;
  };
  const SrgbColor darkRed{0.55, 0.08, 0.08, 1};
  const SrgbColor darkerRed{0.45, 0.06, 0.06, 1};
  // Under the angular look danger has the colours and border of plain; the two differ only in
  // pressed opacity, 0.9 against 0.85. Under the legacy look danger is told apart by its red fill,
  // which darkens on press. The pressed accent style is identical in both looks.
  const Case cases[] = {
      {plain, kAngular, false, srgbWhite(1), srgbClear(), srgbWhite(0.18), 1, 1},
      {plain, kAngular, true, srgbWhite(1), srgbWhite(0.08), srgbWhite(0.18), 1, 0.85},
      {plain, kLegacy, false, srgbWhite(0.85), QELColors::buttonFill(), QELColors::buttonStroke(), 0.5, 1},
      {plain, kLegacy, true, srgbWhite(0.85), srgbWhite(0.14), QELColors::buttonStroke(), 0.5, 0.85},
      {accent, kAngular, false, srgbBlack(1), srgbWhite(1), srgbBlack(0.10), 0.5, 1},
      {accent, kAngular, true, srgbBlack(1), srgbGrey(0.78), srgbBlack(0.10), 0.5, 0.9},
      {accent, kLegacy, true, srgbBlack(1), srgbGrey(0.78), srgbBlack(0.10), 0.5, 0.9},
      {danger, kAngular, false, srgbWhite(1), srgbClear(), srgbWhite(0.18), 1, 1},
      {danger, kAngular, true, srgbWhite(1), srgbWhite(0.08), srgbWhite(0.18), 1, 0.9},
      {danger, kLegacy, false, srgbWhite(1), darkRed, srgbWhite(0.10), 0.5, 1},
      {danger, kLegacy, true, srgbWhite(1), darkerRed, srgbWhite(0.10), 0.5, 0.9},
  };
  for (const auto& c : cases) {
    // The last digit of the trace names the state: 2 is added for the angular look and 1 for
    // pressed, so 3 means angular and pressed.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.look.angularControls * 2 + c.pressed);
    const ButtonAppearance a = buttonAppearance(c.kind, c.look, c.pressed, true);
    EXPECT_EQ(a.foreground, c.foreground);
    EXPECT_EQ(a.fill, c.fill);
    EXPECT_EQ(a.border, c.border);
    EXPECT_EQ(a.borderWidth, c.borderWidth);
    EXPECT_EQ(a.opacity, c.opacity);
    EXPECT_EQ(a.borderPlacement, BorderPlacement::inside);
  }
}

TEST(ButtonStyleTest, DisabledDimsOnlyUnderTheAngularLook) {
  for (auto kind : {plain, accent, danger}) {
    EXPECT_EQ(buttonAppearance(kind, kAngular, false, false).opacity, 0.4);
    // Disabled replaces the pressed opacity and is not multiplied with it: 0.85 × 0.4 would give
    // 0.34.
    EXPECT_EQ(buttonAppearance(kind, kAngular, true, false).opacity, 0.4);
    EXPECT_EQ(buttonAppearance(kind, kLegacy, false, false).opacity, 1);
  }
}

// These metrics depend on the look and not on the kind. The angular look gets its height from a
// minimum and has no vertical padding; the legacy look has padding of 6 and no minimum.
TEST(ButtonStyleTest, MetricsFontAndCornersPerLook) {
  for (auto kind : {plain, accent, danger}) {
    const ButtonAppearance angular = buttonAppearance(kind, kAngular, false, true);
    EXPECT_EQ(angular.font, QELAngular::emphasisFont());
    EXPECT_EQ(angular.tracking, 0);
    EXPECT_EQ(angular.horizontalPadding, 12);
    EXPECT_EQ(angular.verticalPadding, 0);
    EXPECT_EQ(angular.minimumHeight, 26);
    EXPECT_EQ(angular.cornerRadius, 0);
    // Touch raises the minimum height from 26 to 44 and brings a larger font.
    EXPECT_EQ(buttonAppearance(kind, kAngularTouch, false, true).minimumHeight, 44);
    EXPECT_EQ(buttonAppearance(kind, kAngularTouch, false, true).font,
              (KitFont{FontFamily::system, 17, FontWeight::medium, false}));
    const ButtonAppearance legacy = buttonAppearance(kind, kLegacy, false, true);
    EXPECT_EQ(legacy.font, monospacedFont(9, FontWeight::bold));
    EXPECT_EQ(legacy.tracking, 0.5);
    EXPECT_EQ(legacy.horizontalPadding, 10);
    EXPECT_EQ(legacy.verticalPadding, 6);
    EXPECT_EQ(legacy.minimumHeight, 0);
    EXPECT_EQ(legacy.cornerRadius, 8);
  }
}

TEST(SurfaceTest, OutlineSurfacePerLook) {
  const ButtonAppearance angular = outlineSurfaceAppearance(kAngular, true);
  EXPECT_EQ(angular.foreground, srgbWhite(1));
  EXPECT_EQ(angular.horizontalPadding, 12);
  EXPECT_EQ(angular.minimumHeight, 26);
  EXPECT_EQ(angular.border, srgbWhite(0.18));
  EXPECT_EQ(angular.borderWidth, 1);
  EXPECT_EQ(angular.borderPlacement, BorderPlacement::inside);
  EXPECT_EQ(outlineSurfaceAppearance(kAngular, false).opacity, 0.4);
  // Touch also widens the outline surface's side padding from 12 to 16, which the accent surface
  // takes further, to 20.
  EXPECT_EQ(outlineSurfaceAppearance(kAngularTouch, true).horizontalPadding, 16);
  EXPECT_EQ(outlineSurfaceAppearance(kAngularTouch, true).minimumHeight, 44);
  // Built as disabled on purpose: the opacity of 1 checked at the end shows that the legacy
  // surface does not dim.
  const ButtonAppearance legacy = outlineSurfaceAppearance(kLegacy, false);
  EXPECT_EQ(legacy.foreground, srgbWhite(0.80));
  EXPECT_EQ(legacy.tracking, 0.5);
  EXPECT_EQ(legacy.verticalPadding, 5);
  EXPECT_EQ(legacy.fill, srgbWhite(0.08));
  EXPECT_EQ(legacy.border, srgbWhite(0.12));
  EXPECT_EQ(legacy.borderWidth, 0.5);
  // The legacy outline is centred on the edge, unlike the button borders, which lie inside it
  // under both looks.
  EXPECT_EQ(legacy.borderPlacement, BorderPlacement::centred);
  EXPECT_EQ(legacy.cornerRadius, 0);
  EXPECT_EQ(legacy.opacity, 1);
}

TEST(SurfaceTest, AccentSurfacePerLook) {
  EXPECT_EQ(accentSurfaceAppearance(kAngularTouch, true).horizontalPadding, 20);
  EXPECT_EQ(accentSurfaceAppearance(kAngular, true).horizontalPadding, 12);
  EXPECT_EQ(accentSurfaceAppearance(kLegacy, true).horizontalPadding, 10);
  EXPECT_EQ(accentSurfaceAppearance(kLegacy, true).verticalPadding, 5);
  // As with the buttons, disabling dims the angular look and leaves the legacy one at full
  // opacity.
  EXPECT_EQ(accentSurfaceAppearance(kAngular, false).opacity, 0.4);
  EXPECT_EQ(accentSurfaceAppearance(kLegacy, false).opacity, 1);
  EXPECT_EQ(accentSurfaceAppearance(kAngular, true).fill, srgbWhite(1));
  EXPECT_EQ(accentSurfaceAppearance(kAngular, true).foreground, srgbBlack(1));
}

// The function takes no look, so a change to these values reaches all looks at once.
TEST(SurfaceTest, PanelBackgroundIsTheSameInEveryLook) {
  const PanelBackgroundAppearance a = panelBackgroundAppearance();
  EXPECT_EQ(a.gradientTop, srgbGrey(0.09));
  EXPECT_EQ(a.gradientBottom, srgbGrey(0.05));
  EXPECT_EQ(a.cornerRadius, 8);
  EXPECT_EQ(a.border, QELColors::panelStroke());
  EXPECT_EQ(a.borderWidth, 0.5);
}

TEST(ButtonStyleTest, NamedStylesAreTheirKinds) {
  // Brace-initialising the kind from a style object goes through that type's conversion, which is
  // what lets a named style stand where a kind is expected.
  EXPECT_EQ(QELButtonStyleKind{QELButtonStyle{}}, plain);
  EXPECT_EQ(QELButtonStyleKind{QELAccentButtonStyle{}}, accent);
  EXPECT_EQ(QELButtonStyleKind{QELDangerButtonStyle{}}, danger);
}

// In all three functions true picks the style named first and false the one named second. For
// plainOrAccentButtonStyle that makes true the quieter choice, which is easy to get backwards.
TEST(ButtonStyleTest, StyleChoosingFunctions) {
  EXPECT_EQ(dangerOrPlainButtonStyle(true), danger);
  EXPECT_EQ(dangerOrPlainButtonStyle(false), plain);
  EXPECT_EQ(plainOrAccentButtonStyle(true), plain);
  EXPECT_EQ(plainOrAccentButtonStyle(false), accent);
  EXPECT_EQ(dangerOrAccentButtonStyle(true), danger);
  EXPECT_EQ(dangerOrAccentButtonStyle(false), accent);
}

}  // namespace
}  // namespace qel::ui::button_styles_test
