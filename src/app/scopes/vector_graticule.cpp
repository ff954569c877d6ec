/*
 * Records the vectorscope's fixed markings as drawing commands for a canvas of a given size.
 * Colour targets go through the shared scope geometry, from RGB to chroma to a canvas point, so
 * they move with the luma weights, while the ellipse, cross and skin-tone line depend on the size
 * alone. Nothing is cached between calls.
 */
#include "app/scopes/vector_graticule.hpp"

#include <algorithm>
#include <cmath>

#include "color/scopes/video_scope_geometry.hpp"

namespace qel::app {

namespace {

struct VectorTarget {
  const char* label;
  double red;
  double green;
  double blue;
};

constexpr VectorTarget kVectorTargets[] = {
    {"R", 1, 0, 0}, {"Mg", 1, 0, 1}, {"B", 0, 0, 1}, {"Cy", 0, 1, 1}, {"G", 0, 1, 0}, {"Yl", 1, 1, 0},
};

ScopeRect squareAround(ScopePoint centre, double side) {
  return {centre.x - side / 2, centre.y - side / 2, side, side};
}

}  // namespace

// Saturation scales both chroma values equally, so the 75 % point lies in the same chroma
// direction as the 100 % one, only nearer to neutral.
ScopePoint VectorGraticule::targetPoint(double red, double green, double blue, double saturation,
                                        ScopeSize size) const {
  const auto [cb, cr] = color::VideoScopeGeometry::chroma(red, green, blue, weights.kr, weights.kb);
  return color::VideoScopeGeometry::vectorscopePoint(saturation * cb, saturation * cr, size);
}

ScopeDrawing VectorGraticule::draw(ScopeSize size, const TextMeasurer&) const {
  ScopeDrawing drawing;
  const double w = size.width;
  const double h = size.height;
  const ScopePoint centre{w / 2, h / 2};
  drawing.ellipse(ScopeRect{0, 0, w, h}.insetBy(0.5), ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint)));
  drawing.path({ScopeSubpath{{{centre.x - 6, centre.y}, {centre.x + 6, centre.y}}},
                ScopeSubpath{{{centre.x, centre.y - 6}, {centre.x, centre.y + 6}}}},
               ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineMid)));
  ScopeStroke dashed = ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint));
  dashed.dash = {3, 3};
  // The end is a fraction of each side, so it stays on the ellipse when the canvas is not square:
  // 200 by 100 gives about (45.5, 8.1).
  drawing.line(centre, {skinToneEnd.x * w, skinToneEnd.y * h}, dashed);
  for (const VectorTarget& target : kVectorTargets) {
    const ScopePoint full = targetPoint(target.red, target.green, target.blue, 1, size);
    const ScopePoint reduced = targetPoint(target.red, target.green, target.blue, 0.75, size);
    drawing.rect(squareAround(full, 8), ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineStrong)));
    drawing.rect(squareAround(reduced, 6), ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineMid)));
    const double vx = full.x - centre.x;
    const double vy = full.y - centre.y;
    // The share of the way back to the centre that makes 14 units. A target 100 units out gives
    // 0.14, which puts its label at 86. The floor of 1 avoids dividing by zero when a target falls
    // on the centre.
    const double scale = labelInset / std::max(std::hypot(vx, vy), 1.0);
    drawing.text(target.label, ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGrey),
                 {full.x - vx * scale, full.y - vy * scale}, ScopeAnchor::centre);
  }
  return drawing;
}

}  // namespace qel::app
