// Text roles and the kit's font constants.
//
// A role names what a text is (ordinary, stronger, a number, secondary); its
// font depends on the look and, under the angular look only, on the metrics.
// Every font constant is made once, on first use.
#pragma once

#include "ui/core/kit/kit_font.hpp"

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
const KitFont& textRoleFont(QELTextRole role, bool touch);

// The legacy look's font of a role (the same whatever the metrics).
const KitFont& legacyTextRoleFont(QELTextRole role);

// The angular look's desktop constants.
namespace QELAngular {
const KitFont& labelFont();     // system 12
const KitFont& emphasisFont();  // system 12 medium
const KitFont& headingFont();   // system 12 semibold: section and group titles
const KitFont& valueFont();     // system 11 monospaced
const KitFont& captionFont();   // system 11
inline constexpr int controlHeight = 26;
}  // namespace QELAngular

// The angular look's fonts and control height for one choice of metrics:
// the touch styles when `touch`, the QELAngular constants otherwise.
struct QELAngularMetrics {
  bool touch = false;

  const KitFont& labelFont() const;
  const KitFont& emphasisFont() const;
  const KitFont& valueFont() const;
  const KitFont& captionFont() const;
  const KitFont& headingFont() const;
  int controlHeight() const { return touch ? 44 : QELAngular::controlHeight; }
};

// Monospaced font constants.
namespace QELFonts {
const KitFont& title();     // system 12 bold monospaced
const KitFont& body();      // system 11 monospaced
const KitFont& small();     // system 10 monospaced
const KitFont& label();     // system 11 medium monospaced
const KitFont& footnote();  // system 9 monospaced
const KitFont& bodyBold();  // system 11 bold monospaced
const KitFont& valueMedium();  // system 11 medium monospaced
}  // namespace QELFonts

}  // namespace qel::ui
