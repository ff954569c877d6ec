#include "app/scopes/cie_diagram.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "color/scopes/video_scope_geometry.hpp"

namespace qel::app {

namespace {

// Labels on one axis stand at least this far apart.
constexpr double kAxisLabelSpacing = 19;
constexpr double kTickLength = 3;

// Every how many ticks a label stands: ceil(19 / step), at least 1.
int axisLabelInterval(double step) {
  const double interval = std::ceil(kAxisLabelSpacing / std::max(step, 1.0));
  if (!std::isfinite(interval) || interval < 1) return 1;
  return static_cast<int>(std::min(interval, kAxisLabelSpacing));
}

std::string tickLabel(int i) { return "0." + std::to_string(i); }

}  // namespace

ScopeRect ciePlotRect(ScopeSize area) {
  const double a = area.width;
  const double b = area.height;
  const double c = std::min(a / 4, 32.0);
  const double d = std::min(b / 3, 23.0);
  const double s = std::max(0.0, std::min((b - d) / 0.9, (a - c) / 0.8));
  return {(0.44 * c + a - 0.8 * s) / 2, (b - 0.9 * s - 0.39 * d) / 2, 0.8 * s, 0.9 * s};
}

ScopePoint ciePlotPoint(const ScopeRect& plot, ScopePoint chromaticity) {
  const ScopePoint inPlot =
      color::VideoScopeGeometry::ciePoint(chromaticity.x, chromaticity.y, {plot.width, plot.height});
  return {plot.left() + inPlot.x, plot.top() + inPlot.y};
}

ScopeColour cieWavelengthColour(double nm) {
  constexpr double kOpacity = 0.75;
  if (nm < 440) return {(440 - nm) / 60, 0, 1, kOpacity};
  if (nm < 490) return {0, (nm - 440) / 50, 1, kOpacity};
  if (nm < 510) return {0, 1, (510 - nm) / 20, kOpacity};
  if (nm < 580) return {(nm - 510) / 70, 1, 0, kOpacity};
  if (nm < 645) return {1, (645 - nm) / 65, 0, kOpacity};
  return {1, 0, 0, kOpacity};
}

void drawCIEAxes(const ScopeRect& plot, ScopeDrawing& into, bool showLabels) {
  // 0.1 of chromaticity, the same length along both axes.
  const double step = plot.width * 0.125;
  const int interval = axisLabelInterval(step);
  const bool labelled = showLabels && plot.height >= kCIELabelledPlotHeight;
  const ScopeInk labelInk = ScopeInk::of(ScopeColourRole::labelGrey, 0.7);
  std::vector<ScopeSubpath> lines{
      ScopeSubpath{{{plot.left(), plot.top()}, {plot.left(), plot.bottom()}, {plot.right(), plot.bottom()}}}};
  for (int i = 0; i <= 8; ++i) {
    const double x = plot.left() + i * step;
    lines.push_back({{{x, plot.bottom()}, {x, plot.bottom() + kTickLength}}});
    if (labelled && i % interval == 0) {
      into.text(tickLabel(i), ScopeFontRole::label, labelInk, {x, plot.bottom() + 4}, ScopeAnchor::top);
    }
  }
  // The origin's label stands under it once, so the left ticks start at 0.1.
  for (int i = 1; i <= 9; ++i) {
    const double y = plot.bottom() - i * step;
    lines.push_back({{{plot.left(), y}, {plot.left() - kTickLength, y}}});
    if (labelled && i % interval == 0) {
      into.text(tickLabel(i), ScopeFontRole::label, labelInk, {plot.left() - 5, y}, ScopeAnchor::trailing);
    }
  }
  into.path(std::move(lines), ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint)));
}

}  // namespace qel::app
