// What the level and histogram graticules share about an axis's marks:
// their order and which of them are drawn stronger.
#pragma once

#include <vector>

#include "app/scopes/scope_drawing.hpp"
#include "color/scopes/scope_axis.hpp"

namespace qel::app {

// lineMid for the black and the white code (where the axis knows them),
// lineFaint for every other mark.
ScopeColourRole markRole(const color::ScopeAxis& axis, int code);

enum class MarkOrder { highestFirst, lowestFirst };

// The marks by code; equal codes keep their order.
std::vector<color::ScopeMark> sortedMarks(const color::ScopeAxis& axis, MarkOrder order);

}  // namespace qel::app
