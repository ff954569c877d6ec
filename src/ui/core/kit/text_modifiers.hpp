// The three text modifiers: small values a kit text widget holds and
// re-evaluates against the look each time the look reaches it.
#pragma once

#include <optional>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/kit/text_role.hpp"

namespace qel::ui {

enum class TextCase { none, uppercase };

// What a text role makes of a text: its font, absolute letter spacing in
// pixels, and case.
struct TextRoleStyle {
  KitFont font;
  double tracking = 0;
  TextCase textCase = TextCase::none;

  bool operator==(const TextRoleStyle&) const = default;
};

// Under the angular look: the role's angular font, no tracking, no case
// change (the legacy font, tracking and uppercase flag are ignored). Under
// the legacy look: the given legacy font or the role's legacy font, the
// legacy tracking, and uppercase when asked.
struct QELTextRoleModifier {
  QELTextRole role = QELTextRole::label;
  std::optional<KitFont> legacy;
  double legacyTracking = 0;
  bool legacyUppercase = false;

  TextRoleStyle resolve(const LookContext& look) const;
};

// The foreground colour: `inspector` under the angular look, `legacy` otherwise.
struct QELInspectorColorModifier {
  SrgbColor inspector;
  SrgbColor legacy;

  SrgbColor resolve(const LookContext& look) const { return look.angularControls ? inspector : legacy; }
};

// Uppercase under the legacy look, no case change under the angular look.
struct QELLegacyUppercaseModifier {
  TextCase resolve(const LookContext& look) const {
    return look.angularControls ? TextCase::none : TextCase::uppercase;
  }
};

}  // namespace qel::ui
