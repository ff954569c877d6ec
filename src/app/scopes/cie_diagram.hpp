// The parts of the CIE xy diagram that the tile and the graticule share:
// where the diagram sits in a tile, how a chromaticity maps into it, the
// colours of the spectral locus and the axes with their ticks.
//
// The plot spans chromaticity x from 0 to 0.8 and y from 0 to 0.9.
#pragma once

#include "app/scopes/scope_drawing.hpp"

namespace qel::app {

// The diagram's rectangle in a tile's plot area of `area`: as large as fits
// beside room for the y labels (at most 32 pt) and below it room for the x
// labels (at most 23 pt), never negative.
ScopeRect ciePlotRect(ScopeSize area);

// A chromaticity's point in `plot`.
ScopePoint ciePlotPoint(const ScopeRect& plot, ScopePoint chromaticity);

// The colour the locus is drawn in at wavelength `nm`, at opacity 0.75.
ScopeColour cieWavelengthColour(double nm);

// The left and bottom edges of `plot` with ticks every 0.1 of chromaticity,
// one stroked path; the labels "0.0" to "0.9" at least 19 pt apart when
// `showLabels` is set and the plot is at least 42 pt high.
void drawCIEAxes(const ScopeRect& plot, ScopeDrawing& into, bool showLabels);

// Plots lower than this have no room for texts inside the diagram.
inline constexpr double kCIELabelledPlotHeight = 42;

}  // namespace qel::app
