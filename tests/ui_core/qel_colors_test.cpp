// Every palette constant, in the order of declaration.
#include <gtest/gtest.h>

#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/qel_colors.hpp"

namespace qel::ui {
namespace {

// Pins the palette, the fallback for colours that cannot be drawn, and the look switches' key
// names and defaults. The palette table pairs each accessor with its expected components and runs
// one loop over them. Comparison is exact, so editing a shade means editing its row here as well.
TEST(QELColorsTest, EveryConstantHasItsValueAndIsMadeOnce) {
  using namespace QELColors;
  struct Case {
    const char* name;
    // The accessors return references, which lets the loop compare addresses as well as values.
    const SrgbColor& (*constant)();
    SrgbColor value;
  };
  const Case cases[] = {
      {"background", background, {0, 0, 0, 1}},
      {"surface", surface, {0.08, 0.08, 0.08, 1}},
      {"surfaceRaised", surfaceRaised, {0.12, 0.12, 0.12, 1}},
      {"panelStroke", panelStroke, {1, 1, 1, 0.10}},
      {"panelFill", panelFill, {1, 1, 1, 0.06}},
      {"textPrimary", textPrimary, {1, 1, 1, 1}},
      {"textSecondary", textSecondary, {1, 1, 1, 0.70}},
      {"textTertiary", textTertiary, {1, 1, 1, 0.40}},
      {"accent", accent, {1, 1, 1, 1}},
      {"accentMuted", accentMuted, {1, 1, 1, 0.40}},
      {"accentSubtle", accentSubtle, {1, 1, 1, 0.08}},
      {"outputLive", outputLive, {0.20, 0.75, 0.35, 1}},
      {"legacyWarning", legacyWarning, {1.0, 0.75, 0.0, 1}},
      {"legacyDanger", legacyDanger, {0.85, 0.18, 0.18, 1}},
      {"success", success, {0.15, 0.65, 0.30, 1}},
      {"successBackground", successBackground, {0.06, 0.18, 0.10, 1}},
      {"danger", danger, {0.80, 0.15, 0.15, 1}},
      {"dangerBackground", dangerBackground, {0.20, 0.06, 0.06, 1}},
      {"statusLive", statusLive, {34 / 255.0, 197 / 255.0, 94 / 255.0, 1}},
      {"statusIdle", statusIdle, {166 / 255.0, 166 / 255.0, 166 / 255.0, 1}},
      {"statusError", statusError, {239 / 255.0, 68 / 255.0, 68 / 255.0, 1}},
      {"buttonFill", buttonFill, {1, 1, 1, 0.06}},
      {"buttonStroke", buttonStroke, {1, 1, 1, 0.12}},
      {"highlight", highlight, {0.918, 0.702, 0.031, 1}},
      {"strokeStrong", strokeStrong, {1, 1, 1, 0.18}},
      {"border", border, {1, 1, 1, 0.12}},
      {"soloActive", soloActive, {1.0, 0.75, 0.0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.constant(), c.value);
    // Two calls must give the same object. An accessor that built its colour anew for each call
    // would pass the value check above and fail here.
    EXPECT_EQ(&c.constant(), &c.constant());
  }
}

TEST(QELColorsTest, ACallersColourThatIsNotFiniteDrawsTheFallback) {
  const SrgbColor fallback = QELColors::statusLive();
  EXPECT_EQ(drawableColor({std::nan(""), 0, 0, 1}, fallback), fallback);
  // One component that is not finite replaces the whole colour, even when it is the opacity.
  EXPECT_EQ(drawableColor({0, 0, 0, INFINITY}, fallback), fallback);
  // Finite components outside 0 to 1 do not trigger the fallback; each is clamped by itself, so
  // 1.5 becomes 1, -1 becomes 0 and an opacity of 2 becomes 1.
  EXPECT_EQ(drawableColor({1.5, -1, 0.5, 2}, fallback), (SrgbColor{1, 0, 0.5, 1}));
}

TEST(LookSwitchesTest, KeysAndDefaults) {
  // The names are compared as exact strings, so renaming a key breaks this test even if the code
  // still compiles.
  EXPECT_EQ(AngularControlsKey::name, "angularControls");
  EXPECT_EQ(TouchControlsKey::name, "touchControls");
  EXPECT_EQ(ExpandedSectionsKey::name, "expandedSections");
  EXPECT_EQ(SectionContentOnlyKey::name, "sectionContentOnly");
  const LookContext defaults{};
  // One expression covers all four flags: a single switch that starts on makes it true.
  EXPECT_FALSE(defaults.angularControls || defaults.touchControls || defaults.expandedSections ||
               defaults.sectionContentOnly);
}

}  // namespace
}  // namespace qel::ui
