/*
 * Maps the look switches to fonts, colours and sizes for the speaker menu label and the solo and
 * mute toggles. Each style function starts from a default style and fills in the values of one
 * look. The strip style also remembers which look it was made for, because activeColor and
 * toggleAppearance choose their colours from those flags later.
 */
#include "ui/core/meters/speaker_audition_style.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

namespace {
// The desktop's footnote style at touch size.
constexpr int kTouchFootnote = 13;
}  // namespace

SpeakerMenuLabelStyle speakerMenuLabelStyle(const LookContext& look) {
  SpeakerMenuLabelStyle style;
  // The touch switch counts only inside this branch; the legacy label looks the same with or
  // without it.
  if (look.angularControls) {
    const KitFont& label = textRoleFont(QELTextRole::label, look.touchControls);
    style.name = "Speakers";
    style.nameFont = label;
    style.nameColor = QELColors::textPrimary();
    style.titleFont = label;
    style.titleColor = srgbWhite(0.66);
    style.showsChevron = look.touchControls;
    style.chevronFont = systemFont(kTouchFootnote, FontWeight::semibold);
    style.chevronColor = srgbWhite(0.66);
    style.spacing = 12;
    style.minimumStretch = 8;
    style.minimumHeight = look.touchControls ? 44 : 26;
    style.fill = srgbClear();
    style.border = srgbClear();
    // Padding, border width and corner radius keep their zero defaults in the angular look.
    return style;
  }
  style.name = "SPEAKERS";
  style.nameFont = QELFonts::footnote();
  style.nameColor = QELColors::textTertiary();
  style.titleFont = QELFonts::valueMedium();
  style.titleColor = QELColors::textPrimary();
  style.showsChevron = true;
  style.chevronFont = systemFont(8, FontWeight::semibold);
  style.chevronColor = QELColors::textTertiary();
  style.spacing = 6;
  style.horizontalPadding = 8;
  style.verticalPadding = 5;
  style.fill = srgbBlack(0.72);
  style.border = QELColors::border();
  style.borderWidth = 0.5;
  style.cornerRadius = 2;
  return style;
}

SpeakerStripStyle speakerStripStyle(const LookContext& look) {
  SpeakerStripStyle style;
  style.angular = look.angularControls;
  // Touch implies angular, so the branches below may test it first. Touch controls without angular
  // ones fall through to the legacy sizes.
  style.touch = look.angularControls && look.touchControls;
  style.numberColor = QELColors::textTertiary();
  if (style.touch) {
    style.numberFont = monospacedFont(kTouchFootnote);
    style.numberWidth = 44;
    style.letterFont = systemFont(TouchTextStyle::subheadline, FontWeight::medium);
    style.toggleWidth = 44;
    style.toggleHeight = 44;
  } else if (style.angular) {
    style.numberFont = monospacedFont(11);
    style.numberWidth = 26;
    style.letterFont = systemFont(11, FontWeight::medium);
    style.toggleWidth = 26;
    style.toggleHeight = 22;
  } else {
    style.numberFont = QELFonts::footnote();
    style.numberWidth = 22;
    style.letterFont = monospacedFont(9, FontWeight::bold);
    style.toggleWidth = 22;
    style.toggleHeight = 16;
    // Only the legacy toggles are rounded; the angular ones keep the default radius of 0.
    style.toggleCornerRadius = 2;
  }
  return style;
}

SrgbColor SpeakerStripStyle::activeColor(SpeakerToggleKind kind) const {
  // Solo has its own colour on the legacy and the angular desktop strip and loses it only on
  // touch, whereas mute loses its own in both angular looks.
  if (kind == SpeakerToggleKind::solo) return touch ? QELColors::textPrimary() : QELColors::soloActive();
  return angular ? QELColors::textPrimary() : QELColors::legacyDanger();
}

SpeakerToggleAppearance SpeakerStripStyle::toggleAppearance(SpeakerToggleKind kind, bool isOn) const {
  const SrgbColor active = activeColor(kind);
  SpeakerToggleAppearance appearance;
  // A lit toggle is filled with the active colour, so its letter turns black.
  appearance.letterColor = isOn ? srgbBlack(1) : QELColors::textSecondary();
  if (angular) {
    appearance.fill = isOn ? active : srgbClear();
    // When off, the fill is clear and this faint outline is what marks the toggle's area; when on,
    // the border merges with the fill.
    appearance.border = isOn ? active : srgbWhite(0.18);
  } else {
    appearance.fill = isOn ? active : srgbWhite(0.08);
    appearance.border = srgbClear();
  }
  return appearance;
}

}  // namespace qel::ui
