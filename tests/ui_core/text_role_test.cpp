// Fonts of the text roles per look and metrics, the font constants, and the
// three text modifiers.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/core/kit/text_modifiers.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {
namespace {

// Checks which font, tracking, case and colour text receives under the two looks. The angular look
// takes its font from the role and from whether touch controls are on; the legacy look uses a font
// given to the modifier, or else the role's legacy font, and ignores touch. The modifiers hold the
// choices and resolve() applies a look to them, so one modifier can be asked about several looks
// in turn. The short names below keep the font tables readable.
constexpr auto kSystem = FontFamily::system;
constexpr auto kFixed = FontFamily::fixed;
constexpr auto kRegular = FontWeight::regular;
constexpr auto kMedium = FontWeight::medium;
constexpr auto kSemibold = FontWeight::semibold;
constexpr auto kBold = FontWeight::bold;

// Sets no font, so under the legacy look resolve() has to fall back to the role's own.
QELTextRoleModifier roleOnly(QELTextRole role) {
  QELTextRoleModifier modifier;
  modifier.role = role;
  return modifier;
}

// The expected fonts of one role. Legacy has a single column because it has no touch variant.
struct RoleCase {
  QELTextRole role;
  KitFont angularDesktop;
  KitFont angularTouch;
  KitFont legacy;
};

TEST(TextRoleTest, EveryRoleHasItsFontPerLookAndMetrics) {
  const RoleCase cases[] = {
      {QELTextRole::label,
       {kSystem, 12, kRegular, false},
       {kSystem, 17, kRegular, false},
       {kSystem, 13, kRegular, false}},
      {QELTextRole::emphasis,
       {kSystem, 12, kMedium, false},
       {kSystem, 17, kMedium, false},
       {kSystem, 13, kMedium, false}},
      {QELTextRole::value, {kFixed, 11, kRegular, true}, {kFixed, 16, kRegular, true}, {kFixed, 12, kRegular, true}},
      {QELTextRole::caption,
       {kSystem, 11, kRegular, false},
       {kSystem, 15, kRegular, false},
       {kSystem, 12, kRegular, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    // The flag selects the touch column: a label is 12 points without it and 17 with it.
    EXPECT_EQ(textRoleFont(c.role, false), c.angularDesktop);
    EXPECT_EQ(textRoleFont(c.role, true), c.angularTouch);
    EXPECT_EQ(legacyTextRoleFont(c.role), c.legacy);
    // Made once: every call hands out the same constant.
    EXPECT_EQ(&textRoleFont(c.role, false), &textRoleFont(c.role, false));
    // Comparing addresses shows that the function returns a reference to a lasting object, which
    // callers may hold without copying.
    EXPECT_EQ(&legacyTextRoleFont(c.role), &legacyTextRoleFont(c.role));
  }
}

TEST(TextRoleTest, AngularMetricsAnswerTheTouchColumnOrTheDesktopConstants) {
  const QELAngularMetrics desktop{false};
  const QELAngularMetrics touch{true};
  // Equal addresses prove that the desktop metrics pass on the QELAngular constants themselves, so
  // the two can't drift apart as separate copies could.
  EXPECT_EQ(&desktop.labelFont(), &QELAngular::labelFont());
  EXPECT_EQ(&desktop.emphasisFont(), &QELAngular::emphasisFont());
  EXPECT_EQ(&desktop.valueFont(), &QELAngular::valueFont());
  EXPECT_EQ(&desktop.captionFont(), &QELAngular::captionFont());
  EXPECT_EQ(&desktop.headingFont(), &QELAngular::headingFont());
  EXPECT_EQ(desktop.controlHeight(), 26);
  EXPECT_EQ(QELAngular::controlHeight, 26);
  // The heading has no entry in the role table above, so its sizes are pinned here: 12 on desktop
  // and 17 for touch, both semibold.
  EXPECT_EQ(QELAngular::headingFont(), (KitFont{kSystem, 12, kSemibold, false}));
  EXPECT_EQ(touch.headingFont(), (KitFont{kSystem, 17, kSemibold, false}));
  EXPECT_EQ(touch.controlHeight(), 44);
}

// Compared by value, not by address. label() and valueMedium() are equal today but are checked
// separately, so a change to one doesn't have to carry the other along.
TEST(TextRoleTest, MonospacedFontConstants) {
  EXPECT_EQ(QELFonts::title(), (KitFont{kFixed, 12, kBold, true}));
  EXPECT_EQ(QELFonts::body(), (KitFont{kFixed, 11, kRegular, true}));
  EXPECT_EQ(QELFonts::small(), (KitFont{kFixed, 10, kRegular, true}));
  EXPECT_EQ(QELFonts::label(), (KitFont{kFixed, 11, kMedium, true}));
  EXPECT_EQ(QELFonts::footnote(), (KitFont{kFixed, 9, kRegular, true}));
  EXPECT_EQ(QELFonts::bodyBold(), (KitFont{kFixed, 11, kBold, true}));
  EXPECT_EQ(QELFonts::valueMedium(), (KitFont{kFixed, 11, kMedium, true}));
}

TEST(TextRoleModifierTest, AngularIgnoresTheLegacyFontTrackingAndCase) {
  // The font, tracking and case all differ from what the angular look should give, so any of them
  // leaking through would show.
  const QELTextRoleModifier modifier{QELTextRole::emphasis, QELFonts::footnote(), 1.5, true};
  for (bool touch : {false, true}) {
    const TextRoleStyle style = modifier.resolve({.angularControls = true, .touchControls = touch});
    EXPECT_EQ(style.font, textRoleFont(QELTextRole::emphasis, touch));
    EXPECT_EQ(style.tracking, 0);
    EXPECT_EQ(style.textCase, TextCase::none);
  }
}

TEST(TextRoleModifierTest, LegacyUsesTheGivenFontOrTheRolesAndKeepsItUnderTouch) {
  // A default context is the legacy look, since angularControls has to be switched on.
  const LookContext legacy{};
  const LookContext legacyTouch{.touchControls = true};
  for (const LookContext& look : {legacy, legacyTouch}) {
    // The label stays at 13 points in both passes, where the angular touch font would be 17.
    EXPECT_EQ(roleOnly(QELTextRole::label).resolve(look).font, (KitFont{kSystem, 13, kRegular, false}));
    EXPECT_EQ(roleOnly(QELTextRole::value).resolve(look).font, (KitFont{kFixed, 12, kRegular, true}));
    // The given font replaces the role's: a fixed 11 point medium font instead of the system one
    // at 13. Tracking and upper case come through as well.
    const TextRoleStyle given = QELTextRoleModifier{QELTextRole::label, QELFonts::label(), 1.2, true}.resolve(look);
    EXPECT_EQ(given, (TextRoleStyle{QELFonts::label(), 1.2, TextCase::uppercase}));
  }
  // A tracking that is not a number draws none.
  const QELTextRoleModifier notANumber{QELTextRole::label, std::nullopt, std::nan(""), false};
  // NaN is unequal even to itself, so passing it on would also make two identical styles compare
  // as different.
  EXPECT_EQ(notANumber.resolve(legacy).tracking, 0);
}

TEST(TextModifierTest, InspectorColourAndLegacyUppercaseFollowTheLook) {
  // The first colour belongs to the angular look and the second to legacy. Both are shades of
  // white, so swapped arguments would still compile.
  const QELInspectorColorModifier color{srgbWhite(1), srgbWhite(0.7)};
  EXPECT_EQ(color.resolve({.angularControls = true}), srgbWhite(1));
  EXPECT_EQ(color.resolve({}), srgbWhite(0.7));
  EXPECT_EQ(QELLegacyUppercaseModifier{}.resolve({.angularControls = true}), TextCase::none);
  EXPECT_EQ(QELLegacyUppercaseModifier{}.resolve({}), TextCase::uppercase);
}

}  // namespace
}  // namespace qel::ui
