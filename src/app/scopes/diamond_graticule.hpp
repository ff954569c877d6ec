// The fixed outline of the diamond scope: the green-blue diamond above the
// centre, the green-red one below, each with its inner cross, and the
// channel letters beside their side corners.
#pragma once

#include "app/scopes/scope_drawing.hpp"

namespace qel::app {

struct DiamondGraticule {
  ScopeDrawing draw(ScopeSize size, const TextMeasurer& measurer) const;
  friend bool operator==(const DiamondGraticule&, const DiamondGraticule&) = default;
};

}  // namespace qel::app
