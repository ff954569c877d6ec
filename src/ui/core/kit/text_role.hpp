// Text roles and the kit's font constants.
//
// A role names what a text is (ordinary, stronger, a number, secondary); its
// font depends on the look and, under the angular look only, on the metrics.
// Every font constant is made once, on first use.
#pragma once

#include "ui/core/kit/font_spec.hpp"

namespace qel::ui {

enum class QELTextRole {
  label,     // ordinary text
  emphasis,  // stronger text such as button titles
  value,     // numbers and readouts
  caption,   // small secondary text
};

inline constexpr QELTextRole kAllTextRoles[] = {QELTextRole::label, QELTextRole::emphasis, QELTextRole::value,
                                                QELTextRole::caption};

// The angular look's font of a role, for touch or desktop metrics.
const FontSpec& textRoleFont(QELTextRole role, bool touch);

// The legacy look's font of a role (the same whatever the metrics).
const FontSpec& legacyTextRoleFont(QELTextRole role);

// The angular look's desktop constants.
namespace QELAngular {
const FontSpec& labelFont();     // system 12
const FontSpec& emphasisFont();  // system 12 medium
const FontSpec& headingFont();   // system 12 semibold: section and group titles
const FontSpec& valueFont();     // system 11 monospaced
const FontSpec& captionFont();   // system 11
inline constexpr int controlHeight = 26;
}  // namespace QELAngular

// The angular look's fonts and control height for one choice of metrics:
// the touch styles when `touch`, the QELAngular constants otherwise.
struct QELAngularMetrics {
  bool touch = false;

  const FontSpec& labelFont() const;
  const FontSpec& emphasisFont() const;
  const FontSpec& valueFont() const;
  const FontSpec& captionFont() const;
  const FontSpec& headingFont() const;
  int controlHeight() const { return touch ? 44 : QELAngular::controlHeight; }
};

// Monospaced font constants.
namespace QELFonts {
const FontSpec& title();     // system 12 bold monospaced
const FontSpec& body();      // system 11 monospaced
const FontSpec& small();     // system 10 monospaced
const FontSpec& label();     // system 11 medium monospaced
const FontSpec& footnote();  // system 9 monospaced
const FontSpec& bodyBold();  // system 11 bold monospaced
}  // namespace QELFonts

}  // namespace qel::ui
