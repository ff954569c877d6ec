/*
 * Works out how toggle rows, both kinds of switch, sliders and collapsible sections are drawn,
 * from the look switches or, for the switches, the on state. Each function fills a new struct and
 * returns it, so nothing is shared between calls. Fields that a branch doesn't set keep the
 * defaults declared with the struct.
 */
#include "ui/core/kit/control_appearance.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

ToggleRowAppearance toggleRowAppearance(const LookContext& look) {
  ToggleRowAppearance a;
  if (look.angularControls) {
    a.labelFont = QELAngularMetrics{look.touchControls}.labelFont();
    a.labelColor = srgbWhite(1);
    a.verticalPadding = 6;
    a.horizontalPadding = 0;
    a.minimumHeight = look.touchControls ? 44 : 0;
    a.fillTop = a.fillBottom = srgbClear();
    a.cornerRadius = 0;
    // The border width stays 0.5 in this branch too; the clear colour is what hides the border.
    a.border = srgbClear();
  } else {
    a.labelFont = monospacedFont(10);
    a.labelColor = srgbWhite(0.8);
    a.verticalPadding = 4;
    a.horizontalPadding = 8;
    a.fillTop = srgbGrey(0.10);
    a.fillBottom = srgbGrey(0.06);
    a.cornerRadius = 8;
    a.border = srgbWhite(0.08);
  }
  return a;
}

SwitchMarkGeometry switchMarkGeometry(bool touch, bool isOn) {
  SwitchMarkGeometry g;
  g.scale = touch ? 1.25 : 0.875;
  g.trackWidth = 32 * g.scale;
  g.trackHeight = 16 * g.scale;
  g.knobSize = 12 * g.scale;
  // Unscaled, a knob of 12 in a track of 32 keeps a gap of 2 at either end, since 32 - 18 - 12 =
  // 2. With touch and on, the offset is 18 * 1.25 = 22.5 in a track 40 wide.
  g.knobOffset = (isOn ? 18 : 2) * g.scale;
  g.track = isOn ? srgbWhite(1) : srgbWhite(0.15);
  g.knob = isOn ? srgbBlack(1) : srgbWhite(0.7);
  return g;
}

LegacySwitchAppearance legacySwitchAppearance(bool isOn) {
  LegacySwitchAppearance a;
  a.fillLeading = isOn ? srgbGrey(0.85) : srgbGrey(0.12);
  a.fillTrailing = isOn ? srgbWhite(1) : srgbGrey(0.18);
  a.knob = isOn ? srgbBlack(1) : srgbGrey(0.5);
  // Measured between centres, unlike the angular knob's offset from the leading edge. A travel of
  // 8 leaves the same gap of 2: 16 - 8 - 6.
  a.knobOffset = isOn ? LegacySwitchAppearance::knobTravel : -LegacySwitchAppearance::knobTravel;
  return a;
}

SliderAppearance sliderAppearance(const LookContext& look) {
  SliderAppearance a;
  // Depends on touchControls alone, so it applies to the legacy look as well.
  a.alignFirstBaseline = look.touchControls;
  if (look.angularControls) {
    a.labelFont = QELAngularMetrics{look.touchControls}.labelFont();
    a.labelColor = srgbWhite(1);
    a.readoutFont = look.touchControls ? monospacedFont(TouchTextStyle::callout) : QELAngular::valueFont();
    a.readoutColor = srgbWhite(0.66);
  } else {
    a.labelFont = monospacedFont(10);
    a.labelColor = QELColors::textSecondary();
    a.readoutFont = monospacedFont(10, FontWeight::bold);
    a.readoutColor = srgbWhite(1);
  }
  return a;
}

CollapsibleSectionAppearance collapsibleSectionAppearance(const LookContext& look) {
  CollapsibleSectionAppearance a;
  a.showsHeader = !look.sectionContentOnly;
  a.headerIsButton = !look.expandedSections;
  a.showsChevron = !look.expandedSections;
  // Without a header there is nothing to open the section with, so its content has to show.
  // headerIsButton and showsChevron ignore sectionContentOnly and matter only while showsHeader is
  // true.
  a.contentAlwaysShown = look.expandedSections || look.sectionContentOnly;
  a.showsSeparator = !look.sectionContentOnly && !look.angularControls;
  if (look.angularControls) {
    a.titleFont = QELAngularMetrics{look.touchControls}.headingFont();
    a.titleColor = srgbWhite(1);
    // Testing showsHeader avoids reserving 44 pixels for a header that isn't drawn.
    a.headerMinimumHeight = look.touchControls && a.showsHeader ? 44 : 0;
  } else {
    a.titleFont = monospacedFont(9, FontWeight::bold);
    a.titleColor = srgbWhite(0.35);
    a.titleTracking = 1.5;
    a.titleUppercase = true;
  }
  return a;
}

}  // namespace qel::ui
