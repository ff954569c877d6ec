#include "ui/core/kit/text_modifiers.hpp"

#include <cmath>

namespace qel::ui {

TextRoleStyle QELTextRoleModifier::resolve(const LookContext& look) const {
  if (look.angularControls) return {textRoleFont(role, look.touchControls), 0, TextCase::none};
  // A tracking that is not a number would reach the font as such.
  const double tracking = std::isfinite(legacyTracking) ? legacyTracking : 0;
  return {legacy.value_or(legacyTextRoleFont(role)), tracking, legacyUppercase ? TextCase::uppercase : TextCase::none};
}

}  // namespace qel::ui
