/*
 * Holds the one palette that callers share by reference.
 */
#include "app/scopes/scope_palette.hpp"

namespace qel::app {

namespace {

// Equal components make a neutral grey; `level` is a fraction from 0 to 1, hence the divisions by
// 255 below.
constexpr ScopeColour scopeGrey(double level) { return ScopeColour{level, level, level, 1}; }
constexpr ScopeColour scopeWhite(double opacity) { return ScopeColour{1, 1, 1, opacity}; }

}  // namespace

const ScopePalette& scopePalette() {
  // Initialisation of a local static is thread-safe, so first calls may race.
  static const ScopePalette palette{
      .labelGrey = scopeGrey(122.0 / 255.0),
      .labelGreyLight = scopeGrey(166.0 / 255.0),
      .lineFaint = scopeWhite(0.14),
      .lineMid = scopeWhite(0.32),
      .lineStrong = scopeWhite(0.5),
      .labelFont = {9, ScopeFont::Weight::regular, true},
      .textFont = {11, ScopeFont::Weight::regular, false},
      .titleFont = {11, ScopeFont::Weight::medium, false},
  };
  return palette;
}

}  // namespace qel::app
