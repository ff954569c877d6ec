// The status dot, setting group and row and selectable button per look and
// metrics, and the label's shrink before it is elided.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/setting_views.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui::setting_views_test {
namespace {

// Each test passes a look context to a kit function and compares the returned colours, fonts and
// sizes with literal or named values, so no view is built. The four contexts below cover both
// settings of two switches, angular and touch, and most tables pick their rows from them. The last
// test leaves looks aside and checks the arithmetic that shrinks a label. The tests share only
// these constants, so they can run in any order.
const LookContext kLegacy{};
const LookContext kLegacyTouch{.touchControls = true};
const LookContext kAngular{.angularControls = true};
// Designated initializers must follow the order in which the members are declared, so
// angularControls has to stay ahead of touchControls here.
const LookContext kAngularTouch{.angularControls = true, .touchControls = true};

TEST(StatusDotTest, InactiveShowsTheLooksColourWhateverTheActiveColour) {
  const SrgbColor red{1, 0, 0, 1};
  EXPECT_EQ(statusDotFill(kAngular, false, red), QELColors::textTertiary());
  EXPECT_EQ(statusDotFill(kLegacy, false, red), QELColors::statusIdle());
  EXPECT_EQ(statusDotFill(kAngular, true, red), red);
  EXPECT_EQ(statusDotFill(kLegacy, true, red), red);
  // A colour with a not-a-number component can't be painted, so an active dot takes the live
  // colour. It must not fall back to the idle colour, which would report the wrong state.
  EXPECT_EQ(statusDotFill(kLegacy, true, {std::nan(""), 0, 0, 1}), QELColors::statusLive());
}

TEST(StatusDotTest, SizeFallsBackToSixWhenNotAFinitePositiveNumber) {
  EXPECT_EQ(statusDotSize(10), 10);
  // The four values need more than one check: zero and -3 are finite, infinity is greater than
  // zero, and a not-a-number value makes every ordered comparison false, so a lone "size <= 0"
  // test would let it through.
  for (double bad : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(statusDotSize(bad), 6) << bad;
}

TEST(SettingGroupTest, TitleAndSpacingPerLook) {
  const SettingGroupAppearance angular = settingGroupAppearance(kAngular);
  EXPECT_EQ(angular.spacing, 12);
  EXPECT_EQ(angular.topPadding, 6);
  EXPECT_EQ(angular.titleFont, QELAngular::headingFont());
  EXPECT_EQ(angular.titleColor, srgbWhite(1));
  EXPECT_FALSE(angular.titleIsHeader);
  const SettingGroupAppearance touch = settingGroupAppearance(kAngularTouch);
  EXPECT_EQ(touch.titleFont, (KitFont{FontFamily::system, 17, FontWeight::semibold, false}));
  EXPECT_TRUE(touch.titleIsHeader);
  // Touch alone must not alter the legacy group, so both legacy contexts are held to the same
  // values.
  for (const LookContext& look : {kLegacy, kLegacyTouch}) {
    const SettingGroupAppearance legacy = settingGroupAppearance(look);
    EXPECT_EQ(legacy.spacing, 10);
    EXPECT_EQ(legacy.topPadding, 0);
    EXPECT_EQ(legacy.titleFont, monospacedFont(10, FontWeight::bold));
    EXPECT_EQ(legacy.titleColor, srgbWhite(0.40));
    EXPECT_EQ(legacy.titleTracking, 1);
    EXPECT_FALSE(legacy.titleIsHeader);
  }
}

TEST(SettingRowTest, MinimumHeightOnlyUnderAngularTouch) {
  struct Case {
    LookContext look;
    int minimumHeight;
    bool baseline;
    KitFont label;
  };
  // The 44 minimum and the baseline alignment need both switches at once. Touch without angular
  // keeps the legacy row, and angular without touch changes only the label font in this table.
  const Case cases[] = {
      {kLegacy, 0, false, monospacedFont(10)},
      {kLegacyTouch, 0, false, monospacedFont(10)},
      {kAngular, 0, false, systemFont(12)},
      {kAngularTouch, 44, true, systemFont(17)},
  };
  for (const auto& c : cases) {
    const SettingRowAppearance a = settingRowAppearance(c.look);
    EXPECT_EQ(a.minimumHeight, c.minimumHeight);
    EXPECT_EQ(a.alignFirstBaseline, c.baseline);
    EXPECT_EQ(a.labelFont, c.label);
  }
  EXPECT_EQ(settingRowAppearance(kLegacy).labelColor, QELColors::textSecondary());
  EXPECT_EQ(settingRowAppearance(kAngular).labelColor, srgbWhite(1));
}

TEST(SelectableButtonTest, AppearancePerLookAndState) {
  struct Case {
    LookContext look;
    bool selected;
    bool compact;
    SrgbColor text, fill, border;
    double borderWidth;
    int fontSize;
    FontWeight weight;
  };
  // Under the angular look, selection changes colours only: the border stays 1 wide and the weight
  // medium. The legacy look also goes from a 0.5 to a 1 border and from medium to bold, and
  // compact takes its font from 10 to 9.
  const Case cases[] = {
      {kAngular, true, false, srgbBlack(1), srgbWhite(1), srgbWhite(1), 1, 12, FontWeight::medium},
      {kAngular, false, false, srgbWhite(0.66), srgbClear(), srgbWhite(0.18), 1, 12, FontWeight::medium},
      {kAngularTouch, true, true, srgbBlack(1), srgbWhite(1), srgbWhite(1), 1, 17, FontWeight::medium},
      {kLegacy, true, false, srgbWhite(1), srgbWhite(0.12), srgbWhite(0.35), 1, 10, FontWeight::bold},
      {kLegacy, false, false, srgbWhite(0.55), srgbWhite(0.04), srgbWhite(0.08), 0.5, 10, FontWeight::medium},
      {kLegacy, true, true, srgbWhite(1), srgbWhite(0.12), srgbWhite(0.35), 1, 9, FontWeight::bold},
  };
  for (const auto& c : cases) {
    const SelectableButtonAppearance a = selectableButtonAppearance(c.look, c.selected, c.compact);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.fill, c.fill);
    EXPECT_EQ(a.border, c.border);
    EXPECT_EQ(a.borderWidth, c.borderWidth);
    EXPECT_EQ(a.font.pixelSize, c.fontSize);
    EXPECT_EQ(a.font.weight, c.weight);
  }
  const SelectableButtonAppearance angular = selectableButtonAppearance(kAngular, false, false);
  EXPECT_EQ(angular.cornerRadius, 0);
  EXPECT_EQ(angular.horizontalPadding, 6);
  EXPECT_EQ(angular.minimumHeight, 26);
  EXPECT_EQ(angular.minimumScale, 0.7);
  EXPECT_EQ(selectableButtonAppearance(kAngularTouch, false, false).horizontalPadding, 10);
  EXPECT_EQ(selectableButtonAppearance(kAngularTouch, false, false).minimumHeight, 44);
  // This one is compact, hence the padding of 4; the regular legacy button below has 5.
  const SelectableButtonAppearance legacy = selectableButtonAppearance(kLegacy, false, true);
  EXPECT_EQ(legacy.cornerRadius, 7);
  EXPECT_EQ(legacy.verticalPadding, 4);
  EXPECT_EQ(selectableButtonAppearance(kLegacy, false, false).verticalPadding, 5);
  EXPECT_EQ(legacy.font.family, FontFamily::fixed);
}

// The legacy button does react to compact, so this guards the angular branch against picking up
// the smaller font or padding.
TEST(SelectableButtonTest, CompactChangesNothingUnderTheAngularLook) {
  for (const LookContext& look : {kAngular, kAngularTouch}) {
    for (bool selected : {false, true}) {
      const auto a = selectableButtonAppearance(look, selected, false);
      const auto b = selectableButtonAppearance(look, selected, true);
      EXPECT_EQ(a.font, b.font);
      EXPECT_EQ(a.verticalPadding, b.verticalPadding);
      EXPECT_EQ(a.horizontalPadding, b.horizontalPadding);
      EXPECT_EQ(a.minimumHeight, b.minimumHeight);
    }
  }
}

TEST(ShrunkPixelSizeTest, ShrinksToFitButNoFurtherThanTheMinimumScale) {
  struct Case {
    int size;
    double natural, available, scale;
    int expected;
  };
  // The floor is size times scale, rounded up so that the result never drops below the scale. For
  // a natural width of 1000, the plain fit is 12 * 100 / 1000 = 1.2, under the floor of 8.4, so 9
  // wins; 8 would be a scale of only 0.67. With scale 1.0 the floor is the full size, so the fit
  // of 5 is refused. A width that can't be used in the division leaves the size as it was.
  const Case cases[] = {
      {12, 50, 100, 0.7, 12},   // fits
      {12, 100, 100, 0.7, 12},  // exactly fits
      {12, 120, 100, 0.7, 10},  // 12 * 100 / 120
      {12, 1000, 100, 0.7, 9},  // 8.4 rounded up: the smallest allowed
      {10, 200, 100, 1.0, 10},  // no shrinking: elided instead
      {12, 120, 0, 0.7, 12},    // no room at all: elided
      {12, std::nan(""), 100, 0.7, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shrunkPixelSize(c.size, c.natural, c.available, c.scale), c.expected)
        << c.size << " " << c.natural << " " << c.available;
  }
}

}  // namespace
}  // namespace qel::ui::setting_views_test
