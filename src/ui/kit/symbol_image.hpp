// Symbols by name ("mic.slash", "chevron.right"): our own SVGs in
// resources/icons, drawn by QtSvg into an image of the asked size and tinted
// with one colour (the symbol's shape keeps its coverage as alpha).
#pragma once

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtCore/QSize>
#include <string_view>

namespace qel::ui {

class SymbolImage {
 public:
  static bool exists(std::string_view symbol);
  // A transparent image of `size` when the symbol is unknown or the size empty.
  static QImage render(std::string_view symbol, QSize size, const QColor& tint);
};

}  // namespace qel::ui
