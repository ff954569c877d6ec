// The level scale of the waveform and parade scopes: one horizontal line per
// mark of the axis with its label in the 30 pt margin on the left, and for
// the parade the three channel columns with their letters.
#pragma once

#include "app/scopes/scope_drawing.hpp"
#include "color/scopes/scope_axis.hpp"

namespace qel::app {

struct LevelGraticule {
  color::ScopeAxis axis;
  bool parade = false;

  // The area the scale lines span: 30 pt on the left for the labels, 6 pt
  // free above and below, never smaller than 1 pt.
  static ScopeRect plotRect(ScopeSize size);

  ScopeDrawing draw(ScopeSize size, const TextMeasurer& measurer) const;
  friend bool operator==(const LevelGraticule&, const LevelGraticule&) = default;
};

}  // namespace qel::app
