#include "ui/meters/meter_fonts.hpp"

#include <map>
#include <tuple>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

namespace {

struct CachedFont {
  QFont font;
  QFontMetricsF metrics;
  explicit CachedFont(const KitFont& kit) : font(toQFont(kit)), metrics(font) {}
};

using FontKey = std::tuple<int, int, int, bool>;

const CachedFont& cached(const KitFont& font) {
  // A handful of fonts at most: the meters use a few sizes and weights.
  static std::map<FontKey, CachedFont> fonts;
  const FontKey key{static_cast<int>(font.family), font.pixelSize, static_cast<int>(font.weight), font.tabularDigits};
  auto found = fonts.find(key);
  if (found == fonts.end()) found = fonts.emplace(key, CachedFont(font)).first;
  return found->second;
}

}  // namespace

const QFont& meterFont(const KitFont& font) { return cached(font).font; }

const QFontMetricsF& meterFontMetrics(const KitFont& font) { return cached(font).metrics; }

}  // namespace qel::ui
