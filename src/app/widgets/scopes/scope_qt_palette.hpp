// The scope palette in Qt's types, made once: sRGB colours as QColor, and
// the fonts in the desktop's families at their sizes in device-independent
// pixels. "system font" is the general family, the monospaced design the
// fixed family; both stand for equal-width digits, which this Qt offers no
// font feature for (the fixed family, and DejaVu Sans, have them anyway).
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

#include "app/scopes/scope_palette.hpp"

namespace qel::app {

struct ScopeQtPalette {
  QColor labelGrey;
  QColor labelGreyLight;
  QColor lineFaint;
  QColor lineMid;
  QColor lineStrong;
  QFont labelFont;
  QFont textFont;
  QFont titleFont;
};

QColor toQColor(const ScopeColour& colour);
QFont toQFont(const ScopeFont& font);

// Needs the QApplication (the desktop's families); made on first use.
const ScopeQtPalette& scopeQtPalette();

}  // namespace qel::app
