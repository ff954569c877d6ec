/*
 * Keeps each colour in a function-local static, so the references stay valid after the call and
 * first use is thread-safe.
 */
#include "ui/core/session/qel_native_style.hpp"

namespace qel::ui::QELNativeStyle {

const SrgbColor& chromePrimary() {
  static const SrgbColor color = srgbWhite(0.92);
  return color;
}

const SrgbColor& chromeSecondary() {
  static const SrgbColor color = srgbWhite(0.66);
  return color;
}

const SrgbColor& chromeDivider() {
  static const SrgbColor color = srgbWhite(0.18);
  return color;
}

}  // namespace qel::ui::QELNativeStyle
