/*
 * Maps values to plot coordinates by plain arithmetic without clamping, so input beyond a window
 * lands outside the plot.
 */
#include "color/scopes/video_scope_geometry.hpp"

namespace qel::color::VideoScopeGeometry {

double waveformY(double code, double height, int maximumCode) {
  if (maximumCode < 1) return height;
  return (1.0 - code / static_cast<double>(maximumCode)) * height;
}

ScopePoint vectorscopePoint(double cb, double cr, ScopeSize size) {
  return {(cb + 0.5) * size.width, (0.5 - cr) * size.height};
}

ScopePoint ciePoint(double x, double y, ScopeSize size) {
  return {x / cieXRange.upperBound * size.width, (1.0 - y / cieYRange.upperBound) * size.height};
}

ScopePoint diamondPoint(double a, double b, ScopeSize size) {
  // The vertical divisor is 4 × 1.25 = 5, so b = 2.5 gives y = 0 and b = -2.5 the full height.
  return {(a / (2 * diamondExtent) + 0.5) * size.width, (0.5 - b / (4 * diamondExtent)) * size.height};
}

std::pair<double, double> chroma(double red, double green, double blue, double kr, double kb) {
  const double luma = kr * red + (1.0 - kr - kb) * green + kb * blue;
  // The divisor limits a pure primary to 0.5: blue alone has luma kb, giving (1 - kb) / (2 × (1 -
  // kb)).
  const double cb = (blue - luma) / (2.0 * (1.0 - kb));
  const double cr = (red - luma) / (2.0 * (1.0 - kr));
  return {cb, cr};
}

}  // namespace qel::color::VideoScopeGeometry
