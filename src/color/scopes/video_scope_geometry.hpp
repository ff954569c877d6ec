// Where code values, chroma pairs and chromaticities land inside a scope's
// plot rectangle. Plots are w × h with y growing downwards.
#pragma once

#include <utility>

#include "color/scopes/scope_point.hpp"

namespace qel::color::VideoScopeGeometry {

// The chromaticity window of the CIE plot: x from 0 to 0.8, y from 0 to 0.9.
struct ClosedRange {
  double lowerBound = 0;
  double upperBound = 0;
  friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
};
inline constexpr ClosedRange cieXRange{0.0, 0.8};
inline constexpr ClosedRange cieYRange{0.0, 0.9};

// Half the horizontal span of the diamond plot; the vertical half-span is
// twice this.
inline constexpr double diamondExtent = 1.25;

// (1 - code / maximumCode) × height; the bottom of the plot when the
// maximum code is below 1.
double waveformY(double code, double height, int maximumCode);

// Cb and Cr from -0.5 to 0.5 across the plot, Cr upwards.
ScopePoint vectorscopePoint(double cb, double cr, ScopeSize size);

// The CIE window fills the plot.
ScopePoint ciePoint(double x, double y, ScopeSize size);

// a from -1.25 to 1.25 across, b from -2.5 to 2.5 upwards.
ScopePoint diamondPoint(double a, double b, ScopeSize size);

// (Cb, Cr) of an R'G'B' triple under the given luma weights.
std::pair<double, double> chroma(double red, double green, double blue, double kr, double kb);

}  // namespace qel::color::VideoScopeGeometry
