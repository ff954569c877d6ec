// The code-value scale along the bottom of the histogram scope: a vertical
// line per mark over the plot and the labels in the 14 pt strip below it.
#pragma once

#include "app/scopes/scope_drawing.hpp"
#include "color/scopes/scope_axis.hpp"

namespace qel::app {

// The histogram's plot height: the canvas less the label strip, at least 1.
double histogramPlotHeight(ScopeSize size);

struct HistogramGraticule {
  color::ScopeAxis axis;

  ScopeDrawing draw(ScopeSize size, const TextMeasurer& measurer) const;
  friend bool operator==(const HistogramGraticule&, const HistogramGraticule&) = default;
};

}  // namespace qel::app
