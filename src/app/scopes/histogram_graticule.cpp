#include "app/scopes/histogram_graticule.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "app/scopes/scope_marks.hpp"

namespace qel::app {

namespace {

constexpr double kLabelStrip = 14;
// Labels closer than this to the last one drawn would overlap it.
constexpr double kLabelGap = 30;
// Within this of an edge a label is kept inside the canvas.
constexpr double kEdgeZone = 16;

ScopeAnchor labelCorner(double x, double width) {
  if (x < kEdgeZone) return ScopeAnchor::topLeading;
  if (x > width - kEdgeZone) return ScopeAnchor::topTrailing;
  return ScopeAnchor::top;
}

}  // namespace

double histogramPlotHeight(ScopeSize size) { return std::max(size.height - kLabelStrip, 1.0); }

ScopeDrawing HistogramGraticule::draw(ScopeSize size, const TextMeasurer&) const {
  ScopeDrawing drawing;
  const double w = size.width;
  const double plotHeight = histogramPlotHeight(size);
  // Wide enough for any two ints.
  const std::int64_t range = std::int64_t{axis.maximumCode} - axis.minimumCode;
  std::optional<double> lastLabelX;
  for (const color::ScopeMark& mark : sortedMarks(axis, MarkOrder::lowestFirst)) {
    const double x = range < 1 ? 0.0 : double(std::int64_t{mark.code} - axis.minimumCode) / double(range) * w;
    drawing.line({x, 0}, {x, plotHeight}, ScopeStroke::plain(ScopeInk::of(markRole(axis, mark.code))));
    if (lastLabelX && x - *lastLabelX < kLabelGap) continue;
    drawing.text(mark.label, ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGrey), {x, plotHeight + 3},
                 labelCorner(x, w));
    lastLabelX = x;
  }
  drawing.line({0, plotHeight}, {w, plotHeight}, ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint)));
  return drawing;
}

}  // namespace qel::app
