// The vectorscope's graticule: the boundary ellipse, the centre cross, the
// dashed skin-tone line and the 100 % and 75 % target boxes of the six
// primary and secondary colours, placed by the luma weights of the stream's
// matrix. Cb runs to the right and Cr upwards, ±0.5 reaching the edges.
#pragma once

#include "app/scopes/scope_drawing.hpp"

namespace qel::app {

struct LumaWeights {
  double kr = 0;
  double kb = 0;
  friend bool operator==(const LumaWeights&, const LumaWeights&) = default;
};

struct VectorGraticule {
  LumaWeights weights;

  // Where the skin-tone line ends, as fractions of the canvas: the boundary
  // point 123° counter-clockwise from +Cb.
  static constexpr ScopePoint skinToneEnd{0.2276804824924864, 0.08066471602728797};
  // The label's distance from its 100 % box, towards the centre.
  static constexpr double labelInset = 14;

  // The centre of a target's box at `saturation` (1 or 0.75) of the colour.
  ScopePoint targetPoint(double red, double green, double blue, double saturation, ScopeSize size) const;

  ScopeDrawing draw(ScopeSize size, const TextMeasurer& measurer) const;
  friend bool operator==(const VectorGraticule&, const VectorGraticule&) = default;
};

}  // namespace qel::app
