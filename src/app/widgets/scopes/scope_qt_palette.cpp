/*
 * Converts the scope palette's colours and fonts to Qt's types and hands out one shared constant
 * set.
 */
#include "app/widgets/scopes/scope_qt_palette.hpp"

#include <cmath>

#include "ui/kit/kit_paint.hpp"

namespace qel::app {

QColor toQColor(const ScopeColour& colour) {
  return ui::toQColor(ui::SrgbColor{colour.red, colour.green, colour.blue, colour.opacity});
}

QFont toQFont(const ScopeFont& font) {
  // A point counts as one pixel, rounded to whole pixels with halves going up: 10.5 gives 11.
  // Weights other than medium become regular.
  const ui::KitFont kitFont{
      .family = font.monospaced ? ui::FontFamily::fixed : ui::FontFamily::system,
      .pixelSize = static_cast<int>(std::lround(font.pointSize)),
      .weight = font.weight == ScopeFont::Weight::medium ? ui::FontWeight::medium : ui::FontWeight::regular,
      .tabularDigits = true,
  };
  return ui::toQFont(kitFont);
}

const ScopeQtPalette& scopeQtPalette() {
  // The lambda runs on the first call only, so later palette changes would not show up here.
  static const ScopeQtPalette palette = [] {
    const ScopePalette& p = scopePalette();
    return ScopeQtPalette{
        .labelGrey = toQColor(p.labelGrey),
        .labelGreyLight = toQColor(p.labelGreyLight),
        .lineFaint = toQColor(p.lineFaint),
        .lineMid = toQColor(p.lineMid),
        .lineStrong = toQColor(p.lineStrong),
        .labelFont = toQFont(p.labelFont),
        .textFont = toQFont(p.textFont),
        .titleFont = toQFont(p.titleFont),
    };
  }();
  return palette;
}

}  // namespace qel::app
