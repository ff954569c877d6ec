/*
 * Supplies the font constants and picks one for a text role. For the angular look, textRoleFont
 * wraps the touch flag in a QELAngularMetrics, whose accessors choose between the touch styles and
 * the QELAngular constants; legacyTextRoleFont goes straight to the legacy constants and takes no
 * metrics. Both hand out references to function-local statics, so callers may keep them without
 * owning anything.
 */
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

namespace {

// A function-local static is initialised once, even when threads race for it, and needs no
// ordering against statics of other source files. A value such as systemFont(13,
// FontWeight::medium) stays one macro argument because its comma lies inside parentheses.
#define QEL_FONT(name, value)      \
  const KitFont& name() {          \
    static const KitFont f{value}; \
    return f;                      \
  }

QEL_FONT(touchLabel, systemFont(TouchTextStyle::body))
QEL_FONT(touchEmphasis, systemFont(TouchTextStyle::body, FontWeight::medium))
QEL_FONT(touchValue, monospacedFont(TouchTextStyle::callout))
QEL_FONT(touchCaption, systemFont(TouchTextStyle::subheadline))
QEL_FONT(touchHeading, systemFont(TouchTextStyle::headline, FontWeight::semibold))
QEL_FONT(legacyLabel, systemFont(13))
QEL_FONT(legacyEmphasis, systemFont(13, FontWeight::medium))
QEL_FONT(legacyValue, monospacedFont(12))
QEL_FONT(legacyCaption, systemFont(12))

}  // namespace

namespace QELAngular {
QEL_FONT(labelFont, systemFont(12))
QEL_FONT(emphasisFont, systemFont(12, FontWeight::medium))
QEL_FONT(headingFont, systemFont(12, FontWeight::semibold))
QEL_FONT(valueFont, monospacedFont(11))
QEL_FONT(captionFont, systemFont(11))
}  // namespace QELAngular

namespace QELFonts {
QEL_FONT(title, monospacedFont(12, FontWeight::bold))
QEL_FONT(body, monospacedFont(11))
QEL_FONT(small, monospacedFont(10))
QEL_FONT(label, monospacedFont(11, FontWeight::medium))
QEL_FONT(footnote, monospacedFont(9))
QEL_FONT(bodyBold, monospacedFont(11, FontWeight::bold))
QEL_FONT(valueMedium, monospacedFont(11, FontWeight::medium))
}  // namespace QELFonts

#undef QEL_FONT

// The choice is made on each call, so one role follows the flag: a caption is the subheadline
// style with touch and system 11 without.
const KitFont& QELAngularMetrics::labelFont() const { return touch ? touchLabel() : QELAngular::labelFont(); }
const KitFont& QELAngularMetrics::emphasisFont() const { return touch ? touchEmphasis() : QELAngular::emphasisFont(); }
const KitFont& QELAngularMetrics::valueFont() const { return touch ? touchValue() : QELAngular::valueFont(); }
const KitFont& QELAngularMetrics::captionFont() const { return touch ? touchCaption() : QELAngular::captionFont(); }
const KitFont& QELAngularMetrics::headingFont() const { return touch ? touchHeading() : QELAngular::headingFont(); }

const KitFont& textRoleFont(QELTextRole role, bool touch) {
  const QELAngularMetrics metrics{touch};
  switch (role) {
    case QELTextRole::label: return metrics.labelFont();
    case QELTextRole::emphasis: return metrics.emphasisFont();
    case QELTextRole::value: return metrics.valueFont();
    case QELTextRole::caption: return metrics.captionFont();
  }
  // Reached only when the role holds a value outside the enumerators; it then draws as a label.
  return metrics.labelFont();
}

const KitFont& legacyTextRoleFont(QELTextRole role) {
  switch (role) {
    case QELTextRole::label: return legacyLabel();
    case QELTextRole::emphasis: return legacyEmphasis();
    case QELTextRole::value: return legacyValue();
    case QELTextRole::caption: return legacyCaption();
  }
  return legacyLabel();
}

}  // namespace qel::ui
