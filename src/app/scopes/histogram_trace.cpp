/*
 * Turns the frame's bin arrays into drawing commands, using histogramPlotHeight so that the trace
 * stands on the graticule's base line. draw sends each array that has bins through binPoints,
 * which limits every value with clampedBin and spreads the points over the width. Luma is added
 * first as a fill, then the three colour lines.
 */
#include "app/scopes/histogram_trace.hpp"

#include <cmath>
#include <vector>

#include "app/scopes/histogram_graticule.hpp"

namespace qel::app {

namespace {

// A full bin stops this far below the top, so its peak stays visible.
constexpr double kPeakScale = 0.94;

std::vector<ScopePoint> binPoints(const std::vector<float>& bins, double width, double plotHeight) {
  std::vector<ScopePoint> points;
  points.reserve(bins.size());
  const double n = double(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double v = HistogramTrace::clampedBin(bins[i]);
    // Each point sits in the middle of its bin and y grows downward: 4 bins over 200 pt land at x
    // 25, 75, 125 and 175, and a full bin in a 100 pt plot gets y 6.
    points.push_back({width / n * (double(i) + 0.5), plotHeight * (1 - kPeakScale * v)});
  }
  return points;
}

}  // namespace

double HistogramTrace::clampedBin(float value) {
  // NaN fails both comparisons, so without its own test it would reach the points.
  if (std::isnan(value) || value < 0) return 0;
  return value > 1 ? 1.0 : double(value);
}

ScopeDrawing HistogramTrace::draw(ScopeSize size, const TextMeasurer&) const {
  ScopeDrawing drawing;
  const double w = size.width;
  const double plotHeight = histogramPlotHeight(size);
  if (!histogram.luma.empty()) {
    // The outline starts and ends on the base line at the canvas edges, because the bin points
    // stop half a bin short of them.
    std::vector<ScopePoint> area{{0, plotHeight}};
    for (const ScopePoint& point : binPoints(histogram.luma, w, plotHeight)) area.push_back(point);
    area.push_back({w, plotHeight});
    drawing.fill(std::move(area), ScopeInk::white(0.3));
  }
  const std::vector<float>* channels[] = {&histogram.red, &histogram.green, &histogram.blue};
  const ScopeInk inks[] = {ScopeInk::srgb(1.0, 0.35, 0.35, 0.8), ScopeInk::srgb(0.35, 1.0, 0.45, 0.8),
                           ScopeInk::srgb(0.4, 0.55, 1.0, 0.8)};
  for (int c = 0; c < 3; ++c) {
    if (channels[c]->empty()) continue;
    drawing.path({ScopeSubpath{binPoints(*channels[c], w, plotHeight), false}}, ScopeStroke::plain(inks[c]));
  }
  return drawing;
}

}  // namespace qel::app
