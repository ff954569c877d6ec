/*
 * Turns audio settings into display text and style, each result depending on the argument alone.
 */
#include "app/window/audio_section_rules.hpp"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "ui/core/kit/text_role.hpp"

namespace qel::app {

std::string_view meterContentTitle(ui::AudioMeterContent content) {
  switch (content) {
    case ui::AudioMeterContent::levels: return "Levels";
    case ui::AudioMeterContent::loudness: return "Loudness";
    case ui::AudioMeterContent::both: return "Both";
  }
  return "Levels";
}

std::string audioDelayReadout(double milliseconds) {
  constexpr double kInt64Bound = 9223372036854775808.0;
  const double whole = std::trunc(milliseconds);
  // Casting a double outside the integer's range is undefined, so the range is tested first. 2^63
  // itself does not fit, hence the strict comparison. 12.9 reads "12ms", and infinity reads "0ms".
  const bool representable = std::isfinite(whole) && whole > -kInt64Bound && whole < kInt64Bound;
  return fmt::format("{}ms", representable ? static_cast<std::int64_t>(whole) : 0);
}

ui::QELTextRoleModifier audioNoteRole() { return {ui::QELTextRole::caption, ui::QELFonts::footnote(), 0, false}; }

}  // namespace qel::app
